// Changing the running share in place: a new capture delivers into the published track's source
// and is swapped in for the old one, so the track keeps its sid. When that cannot be done the
// share is started anew.
#include "session/call_session.h"
#include "session/screen_publish.h"
#include "session/screen_share_capture.h"
#include "zorv_rt/log.h"

namespace zorv_call::session {

namespace {

auto& log() {
  static auto l = zorv_rt::logger("zorv_call::session");
  return l;
}

std::string kind_debug(const ShareTarget& target) {
  switch (target.kind) {
    case ShareTarget::Kind::Screen: return "Some(\"screen\")";
    case ShareTarget::Kind::Window: return "Some(\"window\")";
    case ShareTarget::Kind::Nothing: break;
  }
  return "None";
}

struct Running {
  ShareSettings settings;
  video::PreviousShare previous;
};

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> CallSession::change_screen_share(std::string room,
                                                                                          ShareSettings settings) {
  const uint64_t generation = share_requests_.fetch_add(1) + 1;
  auto running = screen_share.with([&](const auto& slot) -> std::optional<Running> {
    if (!slot || slot->room != room) return std::nullopt;
    const auto& p = slot->parts;
    return Running{p.settings, video::PreviousShare{p.source, p.hevc, p.hevc_failing, p.pre_encoded}};
  });
  if (!running) co_return co_await set_screen_share(std::move(room), true, std::move(settings));
  auto handle = room_named(room);
  if (!handle) co_return std::unexpected(std::string("not connected"));

  // The running share keeps its codec; only what is captured, and how, changes.
  ShareSettings next = settings;
  next.codec = running->settings.codec;
  next.h264_requested = running->settings.h264_requested;
  next.try_hevc = running->previous.hevc && running->previous.hevc->load();

  auto self = shared_from_this();
  std::optional<video::PreviousShare> previous = running->previous;
  auto started = co_await start_capture(std::move(self), next, generation, std::move(previous));
  if (!started) {
    const auto& why = started.error().text;
    if (started.error().task_failed) co_return std::unexpected(why);
    if (why.size() >= 15 && why.compare(0, 15, "NotAllowedError") == 0) co_return std::unexpected(why);
    log()->info("the share is started anew to change it: {}", why);
    co_return co_await set_screen_share(std::move(room), true, std::move(next));
  }
  log()->info("the share goes on with {} at {} lines, {} a second", kind_debug(next.target), next.height,
              next.frame_rate);
  const bool redo_sound = next.sound != running->settings.sound || next.target != running->settings.target;

  // Swapped in only while this change is the latest command; otherwise the new capture goes.
  std::optional<ShareSound> old_sound;
  ShareCapture capture = std::move(*started);
  std::shared_ptr<void> old_stop;
  const bool swapped = screen_share.with([&](auto& slot) {
    if (!slot || slot->room != room || share_requests_.load() != generation) return false;
    old_stop = slot->stop;  // the old capture stops once it is out of the lock
    put_capture(*slot, next, std::move(capture), generation);
    if (redo_sound) {
      if (slot->sound_sid) old_sound = ShareSound{*slot->sound_sid, slot->parts.sound_stop};
      slot->sound_sid.reset();
      slot->parts.sound_stop.reset();
    }
    return true;
  });
  old_stop.reset();
  if (!swapped) co_return std::expected<void, std::string>{};
  if (redo_sound) {
    if (old_sound) {
      co_await unpublish_quietly(handle, old_sound->sid);
      old_sound.reset();  // ends the old loopback capture
    }
    if (next.sound) {
      std::optional<uint64_t> window;
      if (next.target.kind == ShareTarget::Kind::Window) window = next.target.id;
      auto sound = co_await start_share_sound(window, room);
      if (!sound) {
        log()->warn("the sound of the share is not sent: {}", sound.error());
      } else {
        const bool kept = screen_share.with([&](auto& slot) {
          if (!slot || slot->room != room || share_requests_.load() != generation) return false;
          slot->sound_sid = sound->sid;
          slot->parts.sound_stop = sound->stop;
          return true;
        });
        if (!kept) co_await unpublish_quietly(handle, sound->sid);
      }
    }
  }
  apply_own_key();
  co_return std::expected<void, std::string>{};
}

}  // namespace zorv_call::session
