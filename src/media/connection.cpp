#include "media/connection.h"

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/sendfile.h>
#include <sys/socket.h>

namespace zorv_lib::media {
namespace {

constexpr std::size_t kLargestDrain = 1u << 20;
constexpr std::chrono::milliseconds kDrainTime{1'000};

}  // namespace

Connection::Connection(std::shared_ptr<LocalServer::Core> core, std::size_t loop, tcp::socket socket)
    : core_(std::move(core)), loop_(loop), socket_(std::move(socket)), deadline_(socket_.get_executor()) {
  auto& served_by = *core_->loops[loop_];
  std::lock_guard lock(served_by.live_mutex);
  served_by.live.insert(this);
}

Connection::~Connection() {
  leave_waiting_list();
  {
    auto& served_by = *core_->loops[loop_];
    std::lock_guard lock(served_by.live_mutex);
    served_by.live.erase(this);
  }
  core_->release_slot();
}

void Connection::start() {
  {
    std::lock_guard lock(core_->waiting_mutex);
    waiting_entry_ = core_->waiting.insert(core_->waiting.end(), weak_from_this());
  }
  arm_deadline(std::min(core_->options.first_byte_timeout, core_->options.receive_timeout));
  wait_first_byte();
}

void Connection::leave_waiting_list() {
  std::lock_guard lock(core_->waiting_mutex);
  if (waiting_entry_) core_->waiting.erase(*waiting_entry_);
  waiting_entry_.reset();
}

void Connection::evict() {
  if (!head_done_) close();
}

// Waits without a buffer: a connection that never sends anything holds no read buffer.
void Connection::wait_first_byte() {
  if (core_->is_stopped()) return close();
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& error) {
    if (error) return self->close();
    // The head's own deadline counts from the accept.
    self->arm_deadline_at(self->accepted_ + self->core_->options.receive_timeout);
    self->buffer_ = std::make_unique<std::array<char, 8192>>();
    self->read_head();
  });
}

void Connection::abort() {
  boost::system::error_code ignored;
  socket_.close(ignored);
  deadline_.cancel();
}

void Connection::close() { abort(); }

// One deadline per phase: it is moved, never restarted per read, so the whole head (or the
// whole answer) has to make it in time.
void Connection::arm_deadline(std::chrono::milliseconds limit) {
  arm_deadline_at(asio::steady_timer::clock_type::now() + limit);
}

void Connection::arm_deadline_at(asio::steady_timer::time_point when) {
  deadline_.expires_at(when);
  deadline_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
    if (error == asio::error::operation_aborted) return;
    // A wait that completed just before the deadline was moved belongs to the earlier phase.
    if (self->deadline_.expiry() > asio::steady_timer::clock_type::now()) return;
    self->close();
  });
}

void Connection::read_head() {
  if (core_->is_stopped()) return close();
  socket_.async_read_some(asio::buffer(*buffer_),
                          [self = shared_from_this()](const boost::system::error_code& error, std::size_t size) {
                            self->on_head_bytes(error, size);
                          });
}

void Connection::on_head_bytes(const boost::system::error_code& error, std::size_t size) {
  using State = HeadParser::State;
  State state;
  if (error == asio::error::eof) {
    state = parser_.finish();
  } else if (error) {
    return close();  // a read error or the head's deadline: no answer
  } else {
    state = parser_.feed(std::string_view(buffer_->data(), size));
  }
  if (state != State::NeedMore) {
    head_done_ = true;
    leave_waiting_list();
  }
  switch (state) {
    case State::NeedMore: return read_head();
    case State::TooLarge: return write(status_answer("431 Request Header Fields Too Large"));
    case State::NotUtf8: return write(status_answer("400 Bad Request"));
    // A connection opened and closed with nothing said asked for nothing: no answer.
    case State::Unfinished: return parser_.nothing_read() ? close() : write(status_answer("400 Bad Request"));
    case State::Complete: return answer_head();
  }
}

void Connection::answer_head() {
  auto routed = route_request(parser_.take_head(), core_->options);
  if (auto* answer = std::get_if<Answer>(&routed)) return write(std::move(*answer));
  run_media(std::move(std::get<MediaRequest>(routed)));
}

// The proxy may wait seconds for the session and the homeserver: off the event loop.
void Connection::run_media(MediaRequest request) {
  arm_deadline(core_->options.media_timeout);
  auto posted = core_->media_workers.post([self = shared_from_this(), request = std::move(request)]() mutable {
    auto answer = media_answer(request.head_only, self->core_->options.media(request.target, request.header_lines));
    auto core = self->core_;
    auto loop = self->loop_;
    core->post_to(loop, [self = std::move(self), answer = std::move(answer)]() mutable {
      if (!self->socket_.is_open()) return;  // the deadline passed meanwhile
      self->write(std::move(answer));
    });
  });
  if (!posted) close();
}

void Connection::write(Answer answer) {
  if (core_->is_stopped()) return close();
  answer_ = std::move(answer);
  arm_deadline(core_->options.send_timeout);
  if (answer_.file) {
    boost::system::error_code error;
    socket_.native_non_blocking(true, error);
    if (error) return close();
    return send_file();
  }
  std::array<asio::const_buffer, 2> buffers = {
      asio::buffer(answer_.head),
      answer_.body ? asio::buffer(*answer_.body) : asio::const_buffer(),
  };
  asio::async_write(socket_, buffers, [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
    if (error) return self->close();
    self->answer_sent();
  });
}

// The head, then the body straight from the asset's file; whenever the socket is
// full, wait until it takes more.
void Connection::send_file() {
  const int fd = socket_.native_handle();
  const auto& head = answer_.head;
  while (head_sent_ < head.size()) {
    auto n = ::send(fd, head.data() + head_sent_, head.size() - head_sent_, MSG_NOSIGNAL | MSG_MORE);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return wait_writable();
      return close();
    }
    head_sent_ += static_cast<std::size_t>(n);
  }
  const auto& file = *answer_.file;
  while (file_sent_ < file.size()) {
    off_t offset = static_cast<off_t>(file_sent_);
    auto n = ::sendfile(fd, file.fd(), &offset, file.size() - file_sent_);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return wait_writable();
      return close();
    }
    if (n == 0) return close();
    file_sent_ += static_cast<std::size_t>(n);
  }
  answer_sent();
}

void Connection::wait_writable() {
  socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](const boost::system::error_code& error) {
    if (error || self->core_->is_stopped()) return self->close();
    self->send_file();
  });
}

void Connection::answer_sent() {
  answer_ = {};
  boost::system::error_code ignored;
  // A plain request fully read leaves nothing to drain: close at once. Otherwise unread input
  // would turn the close into a reset that can destroy the answer before the client reads it.
  if (parser_.state() == HeadParser::State::Complete && !parser_.bytes_after_head() &&
      socket_.available(ignored) == 0 && !ignored) {
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    return close();
  }
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  arm_deadline(kDrainTime);
  drain();
}

void Connection::drain() {
  if (core_->is_stopped()) return close();
  socket_.async_read_some(asio::buffer(*buffer_),
                          [self = shared_from_this()](const boost::system::error_code& error, std::size_t size) {
                            self->drained_ += size;
                            if (error || self->drained_ >= kLargestDrain) return self->close();
                            self->drain();
                          });
}

}  // namespace zorv_lib::media
