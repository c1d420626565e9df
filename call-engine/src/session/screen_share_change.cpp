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

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> CallSession::change_screen_share(std::string room,
                                                                                          ShareSettings settings) {
  const uint64_t generation = screen_.next_generation();
  auto running = screen_.running_in(room);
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
  auto swapped = screen_.swap_capture(room, generation, next, std::move(*started), redo_sound);
  co_await stopped_captures_end();  // the capture swapped out, or the new one when it was not swapped in
  if (!swapped) co_return std::expected<void, std::string>{};
  if (redo_sound) {
    auto& old_sound = swapped->old_sound;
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
        if (!screen_.keep_sound(room, generation, *sound)) co_await unpublish_quietly(handle, sound->sid);
      }
    }
  }
  apply_own_key();
  co_return std::expected<void, std::string>{};
}

}  // namespace zorv_call::session
