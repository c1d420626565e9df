// Participants whose signaling ended without a leave: each keeps its place until its departure
// deadline so that it can resume; a participant that has not come back by then leaves the room
// as if it had said so (the others hear of it, its media and publications go).
#include <algorithm>

#include "server_impl.h"

namespace livekit_test {

void MediaServer::Impl::signal_lost(const std::string& sid) {
  std::lock_guard lock(departures.mutex);
  if (departures.stop) return;
  departures.deadlines[sid] = std::chrono::steady_clock::now() + options.departure_timeout;
  if (!departures.thread.joinable()) departures.thread = std::thread([this] { departures_loop(); });
  departures.wake.notify_all();
}

void MediaServer::Impl::signal_back(const std::string& sid) {
  std::lock_guard lock(departures.mutex);
  departures.deadlines.erase(sid);
}

void MediaServer::Impl::departures_loop() {
  std::unique_lock lock(departures.mutex);
  while (!departures.stop) {
    if (departures.deadlines.empty()) {
      departures.wake.wait(lock);
      continue;
    }
    // A copy: the wait reads the deadline again after waking, when its entry may be gone.
    const auto next = std::min_element(departures.deadlines.begin(), departures.deadlines.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; })
                          ->second;
    if (departures.wake.wait_until(lock, next) != std::cv_status::timeout) continue;
    std::vector<std::string> expired;
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(departures.deadlines, [&](const auto& entry) {
      if (entry.second > now) return false;
      expired.push_back(entry.first);
      return true;
    });
    lock.unlock();
    for (const auto& sid : expired) {
      bool back;
      {
        std::lock_guard state(mutex);
        back = std::any_of(by_session.begin(), by_session.end(), [&](const auto& s) { return s.second == sid; });
      }
      if (back) continue;
      remove_from_room(sid);
      retire(sid);
    }
    lock.lock();
  }
}

void MediaServer::Impl::stop_departures() {
  {
    std::lock_guard lock(departures.mutex);
    departures.stop = true;
  }
  departures.wake.notify_all();
  if (departures.thread.joinable()) departures.thread.join();
}

}  // namespace livekit_test
