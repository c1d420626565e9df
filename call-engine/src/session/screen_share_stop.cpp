// Ending the own screen share: whoever ends it (the page, the capture ending by itself, a failed
// republish), the record leaves its slot in one step, so exactly one ender unpublishes and tells.
#include "session/call_session.h"
#include "session/screen_share_capture.h"
#include "session/screen_publish.h"

namespace zorv_call::session {

namespace {

class Release {
 public:
  explicit Release(std::function<void()> run) : run_(std::move(run)) {}
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;
  ~Release() {
    if (run_) run_();
  }

 private:
  std::function<void()> run_;
};

}  // namespace

std::shared_ptr<void> on_release(std::function<void()> run) { return std::make_shared<Release>(std::move(run)); }

boost::asio::awaitable<void> CallSession::stop_screen_share() {
  std::function<bool(const ScreenShareRecord&)> any = [](const ScreenShareRecord&) { return true; };
  co_await stop_screen_share_if(std::move(any));
}

boost::asio::awaitable<void> CallSession::stop_screen_share_if(std::function<bool(const ScreenShareRecord&)> which) {
  auto record = screen_.take_if(which);
  if (!record) co_return;
  if (auto room = room_named(record->room)) {
    co_await unpublish_quietly(room, record->sid);
    if (record->sound_sid) co_await unpublish_quietly(room, *record->sound_sid);
  }
  emit(event::ScreenShare{record->room, false});
  // Dropping the record stops the capture and the sound capture, which ends the sound pump.
  record.reset();
  co_await stopped_captures_end();
}

}  // namespace zorv_call::session
