#pragma once
// The answers a session waits for after AddTrack requests, keyed by the track's cid: the
// signal handler delivers the server's TrackInfo to the publish that waits for it.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "protocol/livekit_protocol.h"
#include "zorv_rt/oneshot.h"

namespace livekit::rtc_engine {

class PendingTracks {
 public:
  // None when the cid is already waiting for its answer.
  std::optional<zorv_rt::oneshot::Receiver<livekit_protocol::TrackInfo>> add(const std::string& cid);
  // True when an entry was removed (a late answer then finds none).
  bool remove(const std::string& cid);
  bool contains(const std::string& cid) const;
  // Hands the answer to its waiter; false when nobody waits for the cid.
  bool deliver(const livekit_protocol::TrackPublishedResponse& response);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, zorv_rt::oneshot::Sender<livekit_protocol::TrackInfo>> pending_;
};

}  // namespace livekit::rtc_engine
