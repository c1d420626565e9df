// The engine's start and the session's small shared parts: the event channel, the runtime handle,
// the session's clock and the names of track sources.
#include "session/call_session.h"
#include "session/call_key_provider.h"

#include "line_guard/line_guard.h"

#include "protection/frame_cryptor.h"
#include "zorv_rt/check.h"
#include "zorv_rt/select.h"
#include "zorv_rt/log.h"
#include "zorv_rt/time.h"

namespace zorv_call::session {

// All participants of an encrypted call derive their keys with the same 20-byte salt.
constexpr std::string_view kRatchetSalt = "LKFrameEncryptionKey";

livekit::room::e2ee::KeyProvider make_call_key_provider() {
  livekit_ffi::KeyProviderOptions o;
  o.shared_key = false;
  o.ratchet_window = 10;
  o.ratchet_salt.assign(kRatchetSalt.begin(), kRatchetSalt.end());
  o.failure_tolerance = -1;
  o.key_ring_size = 256;
  o.key_derivation = 1;  // HKDF with SHA-256
  return livekit::room::e2ee::KeyProvider(livekit_ffi::new_key_provider(std::move(o)));
}

// is_video matters only for ScreenShare: an audio track with that source is named as screen share
// audio.
std::string source_key_name(bool is_video, TrackSource source) {
  switch (source) {
    case TrackSource::Camera:
      return "camera";
    case TrackSource::Microphone:
      return "microphone";
    case TrackSource::ScreenShare:
      return is_video ? "screen_share" : "screen_share_audio";
    case TrackSource::ScreenShareAudio:
      return "screen_share_audio";
    case TrackSource::Unknown:
      break;
  }
  // Stands after the switch so that a value outside the enum also ends here.
  return "unknown";
}

// microphone_ is built from audio_, since `engine` has been moved from by then. Members are built
// in the order the class declares them, whatever this list says, so audio_ must be declared before
// microphone_.
CallSession::CallSession(SessionOptions opts, std::shared_ptr<AudioEngine> engine, livekit::room::e2ee::KeyProvider keys,
                         zorv_rt::mpsc::UnboundedSender<CallEvent> events, std::shared_ptr<RoomGuard> guard)
    : options_(std::move(opts)),
      audio_(std::move(engine)),
      events_(std::move(events)),
      guard_(std::move(guard)),
      keys_(std::move(keys)),
      microphone_(audio_->processing_module()) {}

// Uses the guard from line_guard::make(); the other overload takes the caller's own.
CallSession::Started CallSession::start_engine(SessionOptions options) {
  return start_engine(std::move(options), line_guard::make());
}

// Makes the event channel and splits it: the session keeps the sender for emit, and the caller
// gets the receiver beside the session in Started.
CallSession::Started CallSession::start_engine(SessionOptions options, std::shared_ptr<RoomGuard> guard) {
  zorv_rt::init_logging();
  auto [tx, rx] = zorv_rt::mpsc::unbounded_channel<CallEvent>();
  auto keys = make_call_key_provider();
  auto engine = AudioEngine::start(options.audio);
  // Started has no place for an error, so a failed audio start panics with the engine's text.
  if (!engine) zorv_rt::panic("the audio thread could not be started: " + engine.error());
  auto session = std::make_shared<CallSession>(std::move(options), std::move(*engine), std::move(keys), std::move(tx),
                                               std::move(guard));
  return Started{std::move(session), std::move(rx)};
}

// The result of the send is dropped, so the caller never learns of an event that could not be
// sent.
void CallSession::emit(CallEvent event) const { (void)events_.send(std::move(event)); }

// The first handle stays; later calls change nothing.
void CallSession::set_runtime(zorv_rt::Handle handle) {
  std::lock_guard lock(runtime_mutex_);
  if (!runtime_) runtime_ = std::move(handle);
}

// Returns a copy made under the lock, or none until set_runtime was called.
std::optional<zorv_rt::Handle> CallSession::runtime() const {
  std::lock_guard lock(runtime_mutex_);
  return runtime_;
}

// A clock given in the options wins; otherwise the current one is looked up at each call.
std::shared_ptr<zorv_rt::Clock> CallSession::clock() const {
  return options_.clock ? options_.clock : zorv_rt::current_clock();
}

zorv_rt::Deadline CallSession::after(zorv_rt::Duration d) const {
  auto on = clock();
  // Computed in its own statement because the next line moves `on` away, and the order in which
  // arguments are evaluated is not fixed. The time and the deadline thus use the same clock.
  const auto at = on->now() + d;
  return zorv_rt::Deadline(std::move(on), at);
}

// Waits on a deadline from after, so a clock set in the options governs sleeping too.
boost::asio::awaitable<void> CallSession::sleep(zorv_rt::Duration d) const {
  auto deadline = after(d);
  (void)co_await zorv_rt::select(deadline);
}

}  // namespace zorv_call::session
