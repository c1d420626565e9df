// The watcher of the own shared screen. It holds only handles between ticks, never the slot.
#include "session/screen_watcher.h"

#include <algorithm>

#include "session/call_session.h"
#include "session/switch_hooks.h"
#include "zorv_rt/interval.h"
#include "zorv_rt/log.h"

namespace zorv_call::session {

namespace {

auto& log() {
  static auto l = zorv_rt::logger("zorv_call::session");
  return l;
}

using livekit::room::track::LocalVideoTrack;

boost::asio::awaitable<void> watch_screen(std::shared_ptr<CallSession> session, LocalVideoTrack track,
                                          std::string sid) {
  auto clock = session->clock();
  zorv_rt::Interval every(clock, clock->now(), kScreenWatchTick);
  bool reported = true;
  // None once the share ended, or a republish gave it another track and watcher.
  auto look = [&] { return session->own_screen().watch_look(sid); };
  for (;;) {
    co_await every.tick();
    auto now = look();
    if (!now) co_return;
    if (now->failing) {
      co_await check_screen_codec(session, now->room);
      // A share that could not switch goes on under this watcher, which still follows who takes it.
      now = look();
      if (!now) co_return;
    }
    const bool taken = screen_taken(track.publishing_layers());
    if (taken != reported) {
      reported = taken;
      log()->info("the screen is {}", taken ? "taken by someone again" : "taken by nobody");
    }
    if (now->taken) now->taken->store(taken);
  }
}

}  // namespace

bool screen_taken(const std::vector<livekit::room::track::PublishingLayer>& layers) {
  return layers.empty() || std::any_of(layers.begin(), layers.end(), [](const auto& l) { return l.active; });
}

void spawn_screen_watch(const std::shared_ptr<CallSession>& session, LocalVideoTrack track, std::string sid) {
  zorv_rt::spawn(watch_screen(session, std::move(track), std::move(sid)), "screen watcher").detach();
}

}  // namespace zorv_call::session
