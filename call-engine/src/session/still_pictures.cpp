// Still pictures of a participant's video for the page. Between two requests a video keeps its
// picture feed, so a request that is not "fresh" can wait for a newer frame than the one served
// before; frames of one video are taken one request at a time (the feed's lock), pictures are
// made in parallel on the blocking pool. A camera's shown size is told to the server only when it
// leaves the band around the size told before.
#include "pictures/still_picture.h"
#include "session/call_session.h"
#include "session/track_keys.h"
#include "zorv_rt/async_mutex.h"
#include "zorv_rt/log.h"
#include "zorv_rt/select.h"
#include "zorv_rt/time.h"

namespace zorv_call::session {

struct PictureFeed {
  explicit PictureFeed(PictureReceiver frames) : frames(std::move(frames)) {}
  zorv_rt::AsyncMutex lock;
  PictureReceiver frames;  // guarded by `lock`
};

namespace {

auto& log() {
  static auto l = zorv_rt::logger("zorv_call::session");
  return l;
}

constexpr auto kNewerFrameWait = std::chrono::seconds(2);

std::string task_failure(const zorv_rt::JoinError& e) {
  return e.is_cancelled() ? std::string("the picture's task was cancelled") : "the picture's task failed: " + e.message;
}

}  // namespace

static void note_shown_size(CallSession& session, const std::string& key, const std::string& room,
                     const std::string& identity, uint32_t width, uint32_t height) {
  if (!session.remote_media().note_shown_size(key, width, height)) return;
  auto handle = session.room_named(room);
  if (!handle) return;
  auto who = handle->participant_by_identity(identity);
  if (!who) return;
  for (auto& [sid, publication] : who->track_publications()) {
    if (publication.kind() != livekit::room::track::TrackKind::Video ||
        publication.source() != livekit::room::track::TrackSource::Camera)
      continue;
    log()->debug("{}: shown at {}x{}", readable_key(key), width, height);
    if (publication.is_subscribed()) publication.set_video_dimensions(width, height);
  }
}

boost::asio::awaitable<std::expected<std::vector<uint8_t>, std::string>> CallSession::picture(
    std::string room, std::string identity, std::string source, uint32_t width, uint32_t height, bool fresh,
    bool raw) {
  const std::string key = track_key(room, identity, source);
  if (source == "camera") note_shown_size(*this, key, room, identity, width, height);

  bool is_new = false;
  auto feed = remote_.feed(key);
  if (!feed) {
    auto frames = watch_video(room, identity, source);
    if (!frames) co_return std::unexpected(std::string("nothing of that kind is being sent"));
    feed = std::make_shared<PictureFeed>(std::move(*frames));
    remote_.keep_feed(key, feed);
    is_new = true;
  }

  PictureValue frame;
  {
    auto turn = co_await feed->lock.lock();
    const bool at_once = (is_new || fresh) && feed->frames.borrow() != nullptr;
    if (!at_once) {
      auto deadline = after(kNewerFrameWait);
      auto newer = co_await zorv_rt::select(feed->frames, deadline);
      if (newer.index() == 1) co_return std::vector<uint8_t>{};
      if (!std::get<0>(newer)) {
        remote_.drop_feed(key, feed);
        co_return std::unexpected(std::string("they stopped sending"));
      }
    }
    frame = feed->frames.borrow_and_update();
  }
  if (!frame) co_return std::vector<uint8_t>{};

  auto making = zorv_rt::spawn_blocking(
      [frame, width, height, raw] { return make_still_picture(frame, width, height, raw); }, "still picture");
  auto made = co_await making.join();
  if (!made) co_return std::unexpected(task_failure(made.error()));
  if (!*made) co_return std::unexpected(made->error());
  if (!(*made)->bytes) co_return std::unexpected(std::string("the picture could not be made"));
  co_return std::move(*(*made)->bytes);
}

void CallSession::picture_stop(const std::string& room, const std::string& identity, const std::string& source) {
  remote_.stop_pictures(track_key(room, identity, source));
}

}  // namespace zorv_call::session
