/*
 * Turns share settings into a capture request, runs the blocking start on the blocking pool, and
 * pairs the started capture with a handle that raises its stop flag on release. That pair then
 * moves into the session's share record. The generation travels both ways: into the request and
 * into the record, so a capture that ends by itself can be matched against the share that runs by
 * then. Releasing a capture only raises its flag; stopped_captures_end is the step that waits for
 * the threads.
 */
#include "session/screen_share_capture.h"

#include "session/call_session.h"
#include "video/share_capture_threads.h"
#include "zorv_rt/log.h"
#include "zorv_rt/runtime.h"

namespace zorv_call::session {

namespace {

auto& log() {
  static auto l = zorv_rt::logger("zorv_call::session");
  return l;
}

video::ShareRequest share_request(const ShareSettings& settings) {
  video::ShareRequest r;
  r.kind = static_cast<uint8_t>(settings.target.kind);
  r.source_id = settings.target.id;
  r.bitrate = settings.bitrate;
  r.frame_rate = settings.frame_rate;
  r.max_height = settings.height;
  r.card = true;  // our own encoder when it can be made; raw frames otherwise
  r.hevc = settings.try_hevc;
  r.downscale_allowed = settings.not_sharp;
  r.still_downscale_allowed = settings.not_smooth;
  return r;
}

std::string join_error_text(const zorv_rt::JoinError& e) {
  return e.is_cancelled() ? std::string("the share's start was cancelled")
                          : "the share's start failed: " + e.message;
}

}  // namespace

boost::asio::awaitable<std::expected<ShareCapture, CaptureFailure>> start_capture(
    std::shared_ptr<CallSession> session, const ShareSettings& settings, uint64_t generation,
    std::optional<video::PreviousShare> previous) {
  auto request = share_request(settings);
  request.previous = std::move(previous);
  request.generation = generation;
  // The capture thread calls this when the capture ended by itself; the task it starts ends the
  // share only while the share still runs this capture.
  request.end_share = [weak = std::weak_ptr<CallSession>(session), rt = zorv_rt::Handle::current()](uint64_t ended) {
    // Session and generation are passed as parameters because a coroutine's frame copies those,
    // while captures would die with this lambda before the detached task is done.
    auto end = [](std::weak_ptr<CallSession> weak, uint64_t ended) -> boost::asio::awaitable<void> {
      auto session = weak.lock();
      if (!session) co_return;
      std::function<bool(const ScreenShareRecord&)> this_capture = [ended](const ScreenShareRecord& share) {
        // If generation 5 has replaced 4, a late end of 4 compares 5 with 4 and leaves the share
        // running.
        return share.parts.generation == ended;
      };
      co_await session->stop_screen_share_if(std::move(this_capture));
    };
    rt.spawn(end(weak, ended), "end of share").detach();
  };
  // Made outside the co_await: GCC 12 destroys temporaries of a co_await expression twice.
  auto start = zorv_rt::spawn_blocking(
      [request = std::move(request)]() mutable { return video::start_share_capture(std::move(request)); },
      "share start");
  auto started = co_await start.join();
  // The outer result is the task's, the inner one the capture's own. change_screen_share falls
  // back to a new share only for the inner kind, so the flag must stay true here and false below.
  if (!started) co_return std::unexpected(CaptureFailure{join_error_text(started.error()), true});
  if (!*started) co_return std::unexpected(CaptureFailure{started->error(), false});
  ShareCapture capture{std::move(**started), nullptr};
  // From here on, a caller that returns early stops the capture just by dropping it.
  capture.stop = on_release([stop = capture.capture.stop] { stop->store(true); });
  co_return capture;
}

boost::asio::awaitable<void> stopped_captures_end() {
  // A capture ends at its next picture, at most a second apart, then closes its encoder.
  constexpr std::chrono::milliseconds limit(3000);
  // A zero wait first spares the trip to the blocking pool when no stopped thread is left.
  if (video::stopped_capture_threads_ended(std::chrono::milliseconds(0))) co_return;
  auto wait = zorv_rt::spawn_blocking([limit] { return video::stopped_capture_threads_ended(limit); },
                                      "share capture end");
  auto ended = co_await wait.join();
  if (!ended || !*ended) log()->warn("a stopped share's capture did not end within {} ms", limit.count());
}

void put_capture(ScreenShareRecord& record, const ShareSettings& settings, ShareCapture capture, uint64_t generation) {
  auto& c = capture.capture;
  record.pictures = std::move(c.preview);
  // The parts are set one by one so that sound_stop keeps its value; overwriting it would release
  // the running sound capture.
  record.parts.settings = settings;
  record.parts.pre_encoded = c.pre_encoded;
  record.parts.source = c.source;
  record.parts.hevc = c.hevc;
  record.parts.hevc_failing = c.hevc_failing;
  record.parts.taken = c.taken;
  record.parts.generation = generation;
  record.stop = std::move(capture.stop);  // the capture before this one stops here
}

ScreenShareRecord make_share_record(std::string room, std::string sid, const ShareSettings& settings,
                                    ShareCapture capture, uint64_t generation) {
  ScreenShareRecord record;
  record.room = std::move(room);
  record.sid = std::move(sid);
  // The room handle and the sound stay unset here; set_screen_share fills them in before it stores
  // the record.
  put_capture(record, settings, std::move(capture), generation);
  return record;
}

}  // namespace zorv_call::session
