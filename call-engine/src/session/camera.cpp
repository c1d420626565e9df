// The own camera: one per process, published in one room as "camera" and registered as the own
// video under room/identity/camera so that pictures can show it. The latest camera command wins
// (the camera generation): a start that finds it moved on undoes what it published. A camera that ends
// by itself ends only its own publication, never one a later command started.
#include "session/call_session.h"
#include "session/screen_publish.h"
#include "session/track_keys.h"
#include "video/camera_start.h"
#include "zorv_rt/env.h"
#include "zorv_rt/log.h"

namespace zorv_call::session {

namespace {

auto& log() {
  static auto l = zorv_rt::logger("zorv_call::session");
  return l;
}

// The end-of-camera task of one camera command's capture.
class CameraEnd : public CameraOwner {
 public:
  CameraEnd(std::weak_ptr<CallSession> session, uint64_t generation)
      : session_(std::move(session)), generation_(generation) {}
  // The task may start after the capture let this go: it takes copies, not this.
  boost::asio::awaitable<void> end_camera() override { return end(session_, generation_); }

 private:
  static boost::asio::awaitable<void> end(std::weak_ptr<CallSession> weak, uint64_t generation) {
    if (auto session = weak.lock()) co_await session->stop_camera_if(generation);
  }

  std::weak_ptr<CallSession> session_;
  uint64_t generation_;
};

TrackPublishOptions camera_options(uint64_t bitrate, uint32_t frame_rate, VideoCodec codec) {
  TrackPublishOptions o;
  o.video_encoding = livekit::room::VideoEncoding{bitrate, static_cast<double>(frame_rate)};
  o.video_codec = codec;
  // Read at every start, so a test can switch the layers off for one camera.
  o.simulcast = zorv_rt::env_var("ZORV_CAMERA_SIMULCAST") != std::optional<std::string>("off");
  o.source = livekit::room::track::TrackSource::Camera;
  o.dtx = true;
  o.red = true;
  o.video_encoder_backend = VideoEncoderBackend::Auto;
  return o;
}

std::string task_failure(const zorv_rt::JoinError& e) {
  return e.is_cancelled() ? std::string("the camera's start was cancelled") : "the camera's start failed: " + e.message;
}

boost::asio::awaitable<void> stop_camera_where(CallSession& session, std::function<bool(const CameraRecord&)> which) {
  auto record = session.own_camera().take_if(which);
  if (!record) co_return;
  session.own_camera().forget_cameras_of(record->room);
  co_await unpublish_quietly(session.room_named(record->room), record->sid);
  session.emit(event::Camera{record->room, false});
  // Dropping the record raises the capture's stop flag.
}

}  // namespace

boost::asio::awaitable<void> CallSession::stop_camera() {
  std::function<bool(const CameraRecord&)> any = [](const CameraRecord&) { return true; };
  co_await stop_camera_where(*this, std::move(any));
}

boost::asio::awaitable<void> CallSession::stop_camera_if(uint64_t generation) {
  std::function<bool(const CameraRecord&)> that_one = [generation](const CameraRecord& c) {
    return c.generation == generation;
  };
  co_await stop_camera_where(*this, std::move(that_one));
}

void CallSession::forget_own_video(const std::string& key, const std::string& track_id) {
  camera_.forget_video(key, track_id);
}

boost::asio::awaitable<std::expected<void, std::string>> CallSession::set_camera(std::string room, bool enabled,
                                                                                 uint32_t frame_rate, uint32_t height,
                                                                                 uint64_t bitrate, VideoCodec codec,
                                                                                 std::optional<std::string> device) {
  const uint64_t generation = camera_.next_generation();
  co_await stop_camera();
  if (!enabled) co_return std::expected<void, std::string>{};
  auto handle = room_named(room);
  if (!handle) co_return std::unexpected(std::string("not connected"));

  CameraRequest request{zorv_rt::Handle::current(), std::make_shared<CameraEnd>(weak_from_this(), generation),
                        std::move(device), frame_rate, height};
  // Made outside the co_await: GCC 12 destroys temporaries of a co_await expression twice.
  auto start = zorv_rt::spawn_blocking(
      [request = std::move(request)]() mutable { return start_camera(std::move(request)); }, "camera start");
  auto started = co_await start.join();
  if (!started) co_return std::unexpected(task_failure(started.error()));
  if (!*started) co_return std::unexpected(started->error());
  auto capture = std::make_shared<StartedCamera>(std::move(**started));

  const auto& local = handle->local_participant();
  auto track = livekit::room::track::LocalVideoTrack::create_video_track("camera", capture->source,
                                                                         local.local()->factory);
  if (!track) co_return std::unexpected(std::string("the video track could not be made"));
  const std::string key = track_key(room, local.identity().value, "camera");
  const std::string track_id = track->inner()->rtc_track ? track->inner()->rtc_track->id() : std::string();
  camera_.keep_video(key, *track);

  livekit::room::track::LocalTrack published_track(*track);
  auto options = camera_options(bitrate, frame_rate, codec);
  auto published = co_await local.publish_track(std::move(published_track), std::move(options));
  if (!published) {
    forget_own_video(key, track_id);
    co_return std::unexpected(published.error().to_string());  // the capture stops as it goes
  }
  const std::string sid = published->sid().value;
  auto stored = camera_.store_if_latest(generation, CameraRecord{room, sid, capture, generation, handle});
  if (!stored) {
    log()->info("the camera was turned off while it started: let go again");
    forget_own_video(key, track_id);
    co_await unpublish_quietly(handle, sid);
    co_return std::expected<void, std::string>{};
  }
  stored->reset();  // the camera it replaced
  apply_own_key();
  emit(event::Camera{room, true});
  co_return std::expected<void, std::string>{};
}

}  // namespace zorv_call::session
