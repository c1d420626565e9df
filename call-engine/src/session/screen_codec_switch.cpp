// The screen codec switch: the own screen goes as H.265 while at least one other participant is
// in the room and every one of them reads it, as H.264 otherwise, and as H.264 for good once the
// encoder says someone keeps failing on H.265. One check runs at a time (the switch's turn);
// the slot is looked at only for a moment, so every commit checks again that the slot still
// holds the same share under the same sid.
#include "session/call_session.h"
#include "session/screen_publish.h"
#include "session/screen_watcher.h"
#include "session/switch_hooks.h"
#include "zorv_rt/log.h"
#include "zorv_rt/time.h"

namespace zorv_call::session {

namespace {

auto& log() {
  static auto l = zorv_rt::logger("zorv_call::session");
  return l;
}

const char* codec_name(bool hevc) { return hevc ? "H265" : "H264"; }

// The target once the answers and the encoder have spoken; none: nothing to do.
boost::asio::awaitable<std::optional<bool>> decide_target(std::shared_ptr<CallSession> session,
                                                          const std::string& room, bool current, bool failing) {
  if (failing) {
    if (!current) co_return std::nullopt;
    log()->info("the screen goes on as H.264: someone watching kept failing on H.265");
    co_return false;
  }
  const auto decision = decide_codec(current, session->codec_entries(room, Codec::hevc));
  if (std::holds_alternative<Keep>(decision)) co_return std::nullopt;
  if (const auto* wait = std::get_if<Wait>(&decision)) {
    log()->info("the screen stays H.265 while who came says what they read");
    schedule_screen_check(session, room, wait->delay);
    co_return std::nullopt;
  }
  if (current) co_return false;
  co_return co_await can_send_h265_in(session->room_named(room));
}

}  // namespace

boost::asio::awaitable<void> check_screen_codec(std::shared_ptr<CallSession> session, std::string room) {
  auto& screen = session->own_screen();
  auto turn = co_await screen.switch_turn();
  auto handle = session->room_named(room);
  if (!handle || handle->remote_participants().empty()) co_return;

  auto now = screen.codec_in(room);
  if (!now || !now->switchable) co_return;
  const auto target = co_await decide_target(session, room, now->hevc, now->failing);
  if (!target) co_return;

  // The encoder makes the new codec from here, while the old track is being replaced.
  auto commit = screen.switch_codec(room, *target);
  if (!commit) co_return;
  log()->info("the screen goes on as {}, for who is in the call now", codec_name(*target));

  co_await unpublish_quietly(handle, commit->old_sid);
  auto options = screen_publish_options(commit->settings, *target ? VideoCodec::H265 : VideoCodec::H264,
                                        VideoEncoderBackend::PreEncoded, std::nullopt);
  std::string name = "screen_share";
  auto published = co_await publish_video(handle, std::move(name), commit->source, std::move(options));
  if (!published) {
    log()->warn("the screen could not be published anew as {}: {}", codec_name(*target), published.error());
    // Only the share this check republished ends; one started meanwhile has another sid.
    std::function<bool(const ScreenShareRecord&)> republished = [&](const ScreenShareRecord& share) {
      return share.room == room && share.sid == commit->old_sid;
    };
    co_await session->stop_screen_share_if(std::move(republished));
    co_return;
  }
  if (!screen.rename(room, commit->old_sid, published->sid).screen) {
    log()->info("the share ended while it went on as {}: its new track goes as well", codec_name(*target));
    co_await unpublish_quietly(handle, published->sid);
    co_return;
  }
  session->apply_own_key();
  spawn_screen_watch(session, published->track, published->sid);
}

void schedule_screen_check(const std::shared_ptr<CallSession>& session, std::string room, zorv_rt::Duration delay) {
  auto later = [](std::shared_ptr<CallSession> session, std::string room,
                  zorv_rt::Duration delay) -> boost::asio::awaitable<void> {
    co_await session->sleep(delay);
    co_await check_screen_codec(std::move(session), std::move(room));
  };
  zorv_rt::spawn(later(session, std::move(room), delay), "screen codec check").detach();
}

}  // namespace zorv_call::session
