#pragma once
// The statistics watcher: with ZORV_VIDEO_STATS set, one task per connected room writes a line a
// second for every video layer we send and every video we receive, and one every fifth second
// for every voice we receive, to the log target "zorv_video_stats" at info level. Each line says
// what its stream did since that stream's previous line. The task ends at the first tick that
// finds its room gone or disconnected.
//
// Threads: spawn_watch_stats must be called on the runtime; the task holds no lock of the call
// session and keeps the room only for the length of one tick.
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "room/room.h"

namespace zorv_call::watch_stats {

struct WatchOptions {
  std::chrono::milliseconds period{1000};
  unsigned voice_every = 5;  // ticks between voice lines
};

// Spawns watch_room_stats on the runtime and forgets it.
void spawn_watch_stats(std::weak_ptr<livekit::room::Room> room, std::string room_name);

boost::asio::awaitable<void> watch_room_stats(std::string room_name, std::weak_ptr<livekit::room::Room> room,
                                              WatchOptions options = {});

}  // namespace zorv_call::watch_stats
