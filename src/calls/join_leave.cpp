/*
 * Runs joining, leaving and forgetting as tasks, and empties the rooms when the app ends.
 * leave_every_call serves both a disconnect that names no room and the exit path, where
 * leave_all_calls puts a time limit on it and leave_all_calls_blocking lets an ordinary thread
 * wait for the result.
 */
#include "calls/join_leave.h"

#include "calls/command_contract.h"
#include "zorv_rt/log.h"
#include "zorv_rt/select.h"
#include "zorv_rt/time.h"

namespace zorv_lib::calls {
namespace {

auto& log() {
  static auto l = zorv_rt::logger("zorv_lib::calls");
  return l;
}

boost::asio::awaitable<Outcome> connect(std::shared_ptr<CallSession> session, std::string room, std::string url,
                                        std::string token, bool encrypted) {
  auto identity = co_await session->connect(std::move(room), std::move(url), std::move(token), encrypted);
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  co_return Json(std::move(*identity));
}

boost::asio::awaitable<Outcome> disconnect(std::shared_ptr<CallSession> session, Json room) {
  // Anything but a string, null included, means all rooms rather than an error.
  if (room.is_string()) co_await session->leave(room.get<std::string>());
  else co_await leave_every_call(std::move(session));
  co_return Json();
}

boost::asio::awaitable<Outcome> forget(std::shared_ptr<CallSession> session, std::string owner) {
  co_await session->forget(std::move(owner));
  co_return Json();
}

}  // namespace

void register_join_leave(commands::Dispatcher& dispatcher, std::shared_ptr<CallEngine> engine) {
  set_call_body(dispatcher, Command::call_connect, [engine](Call& call) {
    auto& a = call.args;
    answer_from_task(call, *engine,
                     connect(engine->get(), a["room"].get<std::string>(), a["url"].get<std::string>(),
                             a["token"].get<std::string>(), a["encrypted"].get<bool>()));
  });
  set_call_body(dispatcher, Command::call_disconnect, [engine](Call& call) {
    answer_from_task(call, *engine, disconnect(engine->get(), call.args["room"]));
  });
  set_call_body(dispatcher, Command::call_forget, [engine](Call& call) {
    answer_from_task(call, *engine, forget(engine->get(), call.args["owner"].get<std::string>()));
  });
}

boost::asio::awaitable<void> leave_every_call(std::shared_ptr<CallSession> session) {
  // One room at a time: a slow leave delays those after it, and their times add up against the
  // limit in leave_all_calls.
  for (auto name : session->room_names()) co_await session->leave(std::move(name));
}

boost::asio::awaitable<void> leave_all_calls(std::shared_ptr<CallSession> session, std::chrono::milliseconds limit) {
  // The leaving runs as a task of its own, so the limit holds even when a close ignores its cancellation.
  auto leaving = zorv_rt::spawn(leave_every_call(std::move(session)), "leave all calls");
  auto deadline = zorv_rt::sleep_branch(limit);  // a local: GCC 12 mishandles temporaries in a co_await
  // The index follows the argument order, 0 for the leaving and 1 for the deadline. With a limit
  // of 500 ms and leaves that need 800 ms, the deadline is ready first and index() is 1.
  auto ready = co_await zorv_rt::select(leaving, deadline);
  if (ready.index() == 1) {
    // The aborted task is not awaited, since waiting for it here could overrun the limit.
    leaving.abort();
    log()->warn("the calls were not all left before the app ended");
  }
}

// Holds the calling thread until the task on the engine's runtime ends, so call it while that
// runtime still runs. The limit is leave_all_calls's default argument.
void leave_all_calls_blocking(CallEngine& engine) {
  // Must come before get(), which would otherwise start the audio thread and a session at exit
  // just to find no rooms.
  if (!engine.started()) return;
  auto session = engine.get();
  (void)engine.runtime().spawn(leave_all_calls(std::move(session)), "leave calls at exit").join_blocking();
}

}  // namespace zorv_lib::calls
