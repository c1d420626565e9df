#pragma once
// The capture of a share as the session starts it: on the blocking pool, with an end-of-share
// task that ends only the share of its own generation, and a stop that runs when the session
// lets the capture go.
//
// Threads: start_capture runs on the asynchronous runtime and waits for the blocking pool, where
// the capture starts; the other functions are pure.
// Cancellation: run inside the share commands' tasks, which are not cancelled.
// Errors: CaptureFailure, the capture's own text or a failed start task.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "session/slots.h"
#include "video/screen_share_start.h"

namespace zorv_call::session {

class CallSession;

struct ShareCapture {
  video::StartedShare capture;
  std::shared_ptr<void> stop;  // raises the capture's stop flag when released
};

// Why no capture came: the capture's own error text, or the start task failed.
struct CaptureFailure {
  std::string text;
  bool task_failed = false;
};

// Starts the capture for the settings (into the previous share's source when given).
boost::asio::awaitable<std::expected<ShareCapture, CaptureFailure>> start_capture(
    std::shared_ptr<CallSession> session, const ShareSettings& settings, uint64_t generation,
    std::optional<video::PreviousShare> previous);

// Waits, on the blocking pool and at most 3 s, until every capture thread that was told to
// stop is gone (warns when one is not): a stopped share, a left room and a capture swapped out
// are over only once their threads no longer use the display and the encoder.
boost::asio::awaitable<void> stopped_captures_end();

ScreenShareRecord make_share_record(std::string room, std::string sid, const ShareSettings& settings,
                                    ShareCapture capture, uint64_t generation);
// The capture parts of a record, for a change in place.
void put_capture(ScreenShareRecord& record, const ShareSettings& settings, ShareCapture capture, uint64_t generation);

std::string_view backend_name(livekit::room::VideoEncoderBackend backend);

}  // namespace zorv_call::session
