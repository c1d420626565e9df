/*
 * Serves one connected program from its first byte to its cleanup. The reading loop cuts the
 * stream into lines and starts a task for each request; the tasks put their answers in the
 * connection's outbox, and a single writer task sends them, so texts do not mix on the pipe. Other
 * code reaches a connection through the table in IpcState, by id and under its mutex. The end
 * follows a fixed order: settle the pairing, finish or abort the requests, remove the table entry,
 * close the outbox, then wait for the writer.
 */
#include "ipc/connection.h"

#include <fcntl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ipc/messages.h"
#include "ipc/methods.h"
#include "zorv_rt/notify.h"
#include "zorv_rt/runtime.h"
#include "zorv_rt/select.h"
#include "zorv_rt/time.h"

namespace zorv_lib::ipc {
namespace {

namespace asio = boost::asio;
using zorv_platform::pipe::Stream;

// How long an ending connection lets its writer finish before cutting the pipe.
constexpr std::chrono::seconds kWriterGrace{10};

// Shared by the reading loop and its request tasks: the loop counts a task in before starting it,
// and the task's guard counts it out.
struct RequestTracker {
  std::atomic<std::size_t> running{0};
  zorv_rt::Notify finished;
  std::atomic<bool> muted{false};  // the connection was closed: no more answers
};

struct FinishedGuard {
  RequestTracker& tracker;
  // Being a destructor, this also runs when the task leaves early or by an exception, so its place
  // is given back. The count drops before the notice, so the woken loop sees the free place.
  ~FinishedGuard() {
    tracker.running.fetch_sub(1);
    tracker.finished.notify_one();
  }
};

asio::awaitable<void> request_task(std::shared_ptr<IpcState> state, std::uint64_t id, std::string line,
                                   std::shared_ptr<RequestTracker> tracker) {
  FinishedGuard guard{*tracker};
  auto request = parse_rpc_request(line);
  if (!request) {
    // Text that is not JSON carries a null id and is answered; bad params in a message without an
    // id carry none and get no answer.
    if (request.error().id)
      send_to_connection(*state, id, write_rpc_response(*request.error().id, std::unexpected(request.error().error)));
    co_return;
  }
  auto outcome = co_await dispatch_rpc(state, id, std::move(request->method), std::move(request->params));
  // A request without an id is a notification: it runs, but its outcome is not sent.
  if (request->id && !tracker->muted.load()) send_to_connection(*state, id, write_rpc_response(*request->id, outcome));
}

asio::awaitable<void> ipc_writer(std::shared_ptr<Outbox> outbox, Stream out) {
  for (;;) {
    auto text = co_await outbox->next();
    if (!text) break;
    text->push_back('\n');
    boost::system::error_code ec;
    std::size_t written = co_await asio::async_write(out, asio::buffer(*text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || written == 0) break;
  }
  outbox->stop();
  boost::system::error_code ignored;
  // Shutdown acts on the socket and not just on this descriptor, so the program sees the end of
  // the stream although the reading descriptor is still open.
  out.shutdown(Stream::shutdown_send, ignored);
}

// Gone: the program ended its stream, and running requests may still finish and answer. Closed:
// this side ends the connection, so they are aborted and muted.
enum class End { Gone, Closed };

// Splits a finished line off the front of `buffer`.
enum class Take { Line, TooLong, NeedMore };
// The limit of 65,536 bytes counts the line feed: 65,535 bytes and a line feed pass, one byte more
// is too long. Without a line feed, 65,536 bytes still wait for more. As the loop reads at most
// 8,192 bytes and only while waiting, the buffer stays within 73,728.
Take take_line(std::string& buffer, std::string& line) {
  auto lf = buffer.find('\n');
  if (lf == std::string::npos) return buffer.size() > kMaxMessage ? Take::TooLong : Take::NeedMore;
  if (lf + 1 > kMaxMessage) return Take::TooLong;
  line.assign(buffer, 0, lf);
  buffer.erase(0, lf + 1);
  return Take::Line;
}

void end_pairing_of(IpcState& state, std::uint64_t id) {
  std::optional<PairingQuestion> question;
  {
    std::lock_guard lock(state.pairing_mutex);
    if (state.pairing && state.pairing->connection == id) {
      // Only taken out under the lock; the question is destroyed and the event sent after the lock
      // is released.
      question = std::move(state.pairing);
      state.pairing.reset();
    }
  }
  if (!question) return;
  auto pairing_id = question->id;
  question.reset();  // the waiting pairing sees nobody answered
  state.hooks.emit_event("zorv://ipc-pair-closed", Json{{"id", pairing_id}});
}

}  // namespace

asio::awaitable<void> ipc_connection(std::optional<std::string> program, std::shared_ptr<IpcState> state,
                                     Stream stream) {
  const std::uint64_t id = state->take_id();
  // Reading and writing halves over the same socket, each an object of its own.
  int write_fd = ::fcntl(stream.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (write_fd < 0) co_return;
  Stream writing(stream.get_executor(), asio::local::stream_protocol(), write_fd);

  auto close = std::make_shared<CloseSignal>(stream.native_handle());
  auto outbox = std::make_shared<Outbox>(state->max_queued_bytes, state->max_queued_texts, [close] { close->abort(); });
  {
    // Entered before the writer and the first request start, so answers and broadcasts can find
    // the outbox. There is no client yet, which keeps broadcasts away.
    std::lock_guard lock(state->connections_mutex);
    state->connections[id] = IpcConnection{program, std::nullopt, outbox, close, {}, false};
  }
  auto runtime = zorv_rt::Handle::current();
  auto writer = runtime.spawn(ipc_writer(outbox, std::move(writing)), "ipc writer");

  auto tracker = std::make_shared<RequestTracker>();
  std::vector<zorv_rt::JoinHandle<void>> requests;
  std::string buffer;
  std::array<char, 8192> chunk;
  End end = End::Gone;
  bool at_end_of_stream = false;

  for (;;) {
    std::string line;
    Take taken = take_line(buffer, line);
    if (taken == Take::NeedMore && at_end_of_stream) {
      if (buffer.empty()) break;
      line = std::move(buffer);  // a last message without its line feed
      buffer.clear();
      taken = Take::Line;
    }
    if (taken == Take::TooLong) {
      // The id is null because the message was not parsed.
      send_to_connection(*state, id,
                         write_rpc_response(Json(), std::unexpected(rpc_error(kInvalidRequest, "message too long"))));
      end = End::Closed;
      break;
    }
    if (taken == Take::NeedMore) {
      // Checked before the read as well as after it, since the signal may have come while the loop
      // was handling lines or waiting for a free place.
      if (close->signalled()) {
        end = End::Closed;
        break;
      }
      boost::system::error_code ec;
      std::size_t n = co_await stream.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (close->signalled()) {
        end = End::Closed;
        break;
      }
      // The end of the stream does not leave the loop at once: the next pass still handles a last
      // line left in the buffer.
      if (ec || n == 0) at_end_of_stream = true;
      else buffer.append(chunk.data(), n);
      continue;
    }
    if (is_blank_line(line)) continue;

    // Drops the handles of finished tasks, so the list does not grow with every request of a long
    // connection.
    std::erase_if(requests, [](const zorv_rt::JoinHandle<void>& h) { return h.is_finished(); });
    while (tracker->running.load() >= kMaxRequestsInFlight) co_await tracker->finished.wait();
    // Counted before the start: a quick task could otherwise count itself out first and wrap the
    // unsigned counter below zero.
    tracker->running.fetch_add(1);
    requests.push_back(runtime.spawn(request_task(state, id, std::move(line), tracker), "ipc request"));
  }

  buffer.clear();
  buffer.shrink_to_fit();
  // Comes before the joins, because a request waiting for its pairing answer could otherwise hold
  // them up.
  end_pairing_of(*state, id);
  if (end == End::Closed) {
    // Muted before the aborts, so a request that still runs to its end sends no answer.
    tracker->muted.store(true);
    for (auto& request : requests) request.abort();
  }
  // All tasks are joined while the table entry still exists; after a plain end of stream their
  // answers need it to reach the outbox.
  for (auto& request : requests) (void)co_await request.join();
  {
    std::lock_guard lock(state->connections_mutex);
    state->connections.erase(id);
  }
  // The entry is gone by now, so send_to_connection and broadcast_state can add nothing more.
  outbox->close();
  auto written = co_await zorv_rt::select(writer, zorv_rt::sleep_branch(kWriterGrace));
  // Index 0 is the writer finishing by itself; any other means the grace time ran out first.
  if (written.index() != 0) {
    close->abort();  // a program that does not read what is left
    (void)co_await writer.join();
  }
}

void send_to_connection(IpcState& state, std::uint64_t id, std::string text) {
  std::lock_guard lock(state.connections_mutex);
  auto it = state.connections.find(id);
  if (it != state.connections.end()) it->second.sender->send(std::move(text));
}

void broadcast_state(IpcState& state, std::mutex& topic_mutex, Json& topic_state, std::string_view topic,
                     std::string_view method, const Json& value) {
  {
    // Comparing and storing under one lock means that of two equal reports only the first is
    // broadcast. The lock is released before the connections are locked, so the two are not held
    // together.
    std::lock_guard lock(topic_mutex);
    if (topic_state == value) return;
    topic_state = value;
  }
  auto text = encode_rpc_notification(method, value);
  std::lock_guard lock(state.connections_mutex);
  for (auto& [id, connection] : state.connections)
    if (connection.client && connection.subscriptions.contains(std::string(topic))) connection.sender->send(text);
}

void route_ui_reply(IpcState& state, std::uint64_t id, UiReply reply) {
  std::lock_guard lock(state.pending_calls_mutex);
  auto it = state.pending_calls.find(id);
  if (it == state.pending_calls.end()) return;
  auto slot = std::move(it->second);
  // Erased before the reply is handed over, so a second reply with the same id finds nothing and
  // is dropped.
  state.pending_calls.erase(it);
  (void)std::move(slot).send(std::move(reply));
}

}  // namespace zorv_lib::ipc
