/*
 * Pairs each waiting publish with a oneshot sender in a map under one mutex; add creates the pair,
 * and deliver or remove takes the entry out, so it is answered at most once.
 */
#include "rtc_engine/pending_tracks.h"

namespace livekit::rtc_engine {

std::optional<zorv_rt::oneshot::Receiver<livekit_protocol::TrackInfo>> PendingTracks::add(const std::string& cid) {
  std::lock_guard lock(mutex_);
  // A duplicate is refused, not replaced, so the first waiter keeps its channel.
  if (pending_.contains(cid)) return std::nullopt;
  auto [tx, rx] = zorv_rt::oneshot::channel<livekit_protocol::TrackInfo>();
  pending_.emplace(cid, std::move(tx));
  return std::move(rx);
}

bool PendingTracks::remove(const std::string& cid) {
  std::lock_guard lock(mutex_);
  return pending_.erase(cid) > 0;
}

bool PendingTracks::contains(const std::string& cid) const {
  std::lock_guard lock(mutex_);
  return pending_.contains(cid);
}

bool PendingTracks::deliver(const livekit_protocol::TrackPublishedResponse& response) {
  std::optional<zorv_rt::oneshot::Sender<livekit_protocol::TrackInfo>> tx;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(response.cid);
    if (it == pending_.end()) return false;
    // Moved out under the lock, so that the send below runs without it.
    tx.emplace(std::move(it->second));
    pending_.erase(it);
  }
  if (!response.track) return false;  // dropping the sender ends nobody's wait; the time limit does
  return std::move(*tx).send(*response.track).has_value();
}

}  // namespace livekit::rtc_engine
