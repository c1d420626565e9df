// A departed participant's media is let go on this thread once it has been quiet for a while, so
// that a server under many joins and leaves does not keep every one of them until it stops.
#include <algorithm>

#include "server_impl.h"

namespace livekit_test {

namespace {

// Long enough for the library to be done with peer connections that were just closed.
constexpr auto kQuietPeriod = std::chrono::milliseconds(500);

}  // namespace

void MediaServer::Impl::retire_later(std::shared_ptr<media::ParticipantMedia> media) {
  std::lock_guard lock(retirement.mutex);
  retirement.due.emplace_back(std::chrono::steady_clock::now() + kQuietPeriod, std::move(media));
  if (retirement.stop) return;  // the server's own end shuts it down
  if (!retirement.thread.joinable()) retirement.thread = std::thread([this] { retirement_loop(); });
  retirement.wake.notify_all();
}

void MediaServer::Impl::retirement_loop() {
  std::unique_lock lock(retirement.mutex);
  while (!retirement.stop) {
    if (retirement.due.empty()) {
      retirement.wake.wait(lock);
      continue;
    }
    const auto next = retirement.due.front().first;  // a copy: the entry may go while waiting
    if (retirement.wake.wait_until(lock, next) != std::cv_status::timeout) continue;
    std::vector<std::shared_ptr<media::ParticipantMedia>> expired;
    const auto now = std::chrono::steady_clock::now();
    while (!retirement.due.empty() && retirement.due.front().first <= now) {
      expired.push_back(std::move(retirement.due.front().second));
      retirement.due.pop_front();
    }
    lock.unlock();
    for (auto& m : expired) m->shutdown();
    expired.clear();
    lock.lock();
  }
}

std::vector<std::shared_ptr<media::ParticipantMedia>> MediaServer::Impl::stop_retirement() {
  {
    std::lock_guard lock(retirement.mutex);
    retirement.stop = true;
  }
  retirement.wake.notify_all();
  if (retirement.thread.joinable()) retirement.thread.join();
  std::vector<std::shared_ptr<media::ParticipantMedia>> left;
  std::lock_guard lock(retirement.mutex);
  for (auto& [when, m] : retirement.due) left.push_back(std::move(m));
  retirement.due.clear();
  return left;
}

}  // namespace livekit_test
