/*
 * Calls a function at a steady period on a detached thread until the owning object is destroyed.
 * start() gives the thread and the returned object shared ownership of one Flags block. run()
 * skips the step while `on` is false but keeps its schedule; the destructor raises `stop`, wakes
 * the thread and waits for `ended`.
 */
#include "zorv_platform/audio/paced_thread.h"

#include <pthread.h>

#include "zorv_platform/audio/sound_priority.h"

#include <system_error>
#include <thread>

namespace zorv_platform::audio {

std::chrono::milliseconds PacedThread::join_limit{2000};

namespace {

void run(const std::shared_ptr<PacedThread::Flags>& f, const std::function<void()>& step,
         std::chrono::milliseconds period) {
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now();
  while (!f->stop.load()) {
    if (f->on.load()) step();
    deadline += period;
    auto now = clock::now();
    // A lag within 100 ms is made up by steps with no wait between them. With a 10 ms period, a
    // 300 ms stall restarts the schedule at now and the missed steps are dropped.
    if (now > deadline + std::chrono::milliseconds(100)) deadline = now;
    std::unique_lock lock(f->mu);
    f->cv.wait_until(lock, deadline, [&] { return f->stop.load(); });
  }
}

}  // namespace

std::unique_ptr<PacedThread> PacedThread::start(std::string name, std::function<void()> step,
                                                std::chrono::milliseconds period) {
  auto flags = std::make_shared<Flags>();
  try {
    std::thread t([flags, step = std::move(step), name, period] {
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      raise_to_sound_priority();  // it stands in for a device and keeps its pace
      run(flags, step, period);
      std::lock_guard lock(flags->mu);
      flags->ended = true;
      flags->cv.notify_all();
    });
    t.detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  return std::unique_ptr<PacedThread>(new PacedThread(std::move(flags)));
}

PacedThread::~PacedThread() {
  std::unique_lock lock(flags_->mu);
  flags_->stop.store(true);
  flags_->cv.notify_all();
  // The wait is bounded; a thread that outlasts it still has its own share of the flags.
  flags_->cv.wait_for(lock, join_limit, [&] { return flags_->ended; });
}

}  // namespace zorv_platform::audio
