#pragma once
// Follows whether anyone takes the own shared screen: four times a second it reads the active
// flags of the screen sender's layers, which the media server switches by who is subscribed, and
// stores the answer in the share's taken flag, which pauses the screen encoder while false. It
// also starts the codec check when the encoder says that H.265 keeps failing.
//
// Threads: the watcher is one task on the asynchronous runtime, ticking on the session's clock;
// it takes the share slot's lock only to look.
// Cancellation: never cancelled; it ends as said. Errors: none.
#include <memory>
#include <string>

#include "room/track/local_video_track.h"
#include "zorv_rt/clock.h"

namespace zorv_call::session {

class CallSession;

// How often the watcher looks.
inline constexpr zorv_rt::Duration kScreenWatchTick = std::chrono::milliseconds(250);

// Spawns the watcher of the screen track `sid` (detached); it ends at the first tick after the
// share slot no longer names that sid. Must be called on the runtime.
void spawn_screen_watch(const std::shared_ptr<CallSession>& session, livekit::room::track::LocalVideoTrack track,
                        std::string sid);

// Taken unless the track has layers and none of them is active.
bool screen_taken(const std::vector<livekit::room::track::PublishingLayer>& layers);

}  // namespace zorv_call::session
