#pragma once
// Tells of the stretches in which this machine ran nothing of ours in time, so that a test of
// sound or timing can leave out what such a stall spoiled: it judges the machine, not the
// program. A thread of its own, at the test's priority:
// - it wakes every 5 ms and tells when it woke much later than that (other work took every core
//   from whatever runs at the test's priority);
// - every 100 ms it reads how much of the processors' time the host of this virtual machine kept
//   for itself ("steal" in /proc/stat), and tells of a tenth in which that was a large share: the
//   host stops some processors, and a thread on another sees nothing late.
// Thread contract: `spoiled`, `describe` and `count` may be called from any thread.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zorv_test {

class MachineStalls {
 public:
  using Clock = std::chrono::steady_clock;
  struct Stretch {
    Clock::time_point from;
    Clock::time_point to;
  };

  // Later than this counts as a stall (as the program tests' probe counts it).
  static constexpr std::chrono::milliseconds kLate{60};
  // A tenth in which the host kept this share of all processors' time or more.
  static constexpr double kStolen = 0.25;
  // How long after a stall the sound is still out of step (queues catching up).
  static constexpr std::chrono::milliseconds kReach{500};

  MachineStalls() : thread_([this] { run(); }) {}
  ~MachineStalls() {
    stop_ = true;
    thread_.join();
  }
  MachineStalls(const MachineStalls&) = delete;
  MachineStalls& operator=(const MachineStalls&) = delete;

  // Whether a stall, or the `reach` after one, fell within [from, to]. Waits for the probe's
  // next turns first, so that a stall that is still going on at `to` is told.
  bool spoiled(Clock::time_point from, Clock::time_point to, std::chrono::milliseconds reach = kReach) {
    settle(to);
    std::lock_guard lock(mu_);
    for (const auto& s : stalls_)
      if (s.from <= to && s.to + reach >= from) return true;
    return false;
  }
  // The stalls so far, relative to `origin`, for a test's message.
  std::string describe(Clock::time_point origin) {
    std::lock_guard lock(mu_);
    std::ostringstream out;
    out << stalls_.size() << " stall(s) of the machine";
    for (const auto& s : stalls_) {
      using std::chrono::duration_cast;
      using std::chrono::milliseconds;
      out << " [" << duration_cast<milliseconds>(s.from - origin).count() << ", "
          << duration_cast<milliseconds>(s.to - origin).count() << "] ms";
    }
    return out.str();
  }

 private:
  // The whole machine's times in ticks (user, nice, system, idle, iowait, irq, softirq, steal);
  // empty where they cannot be read.
  static std::vector<unsigned long long> times() {
    std::ifstream f("/proc/stat");
    std::string cpu;
    std::vector<unsigned long long> t(8);
    if (!(f >> cpu) || cpu != "cpu") return {};
    for (auto& v : t)
      if (!(f >> v)) return {};
    return t;
  }

  void tell(Clock::time_point from, Clock::time_point to) {
    std::lock_guard lock(mu_);
    // One stretch for stalls that meet or overlap; each is told as it ends, so a tenth of the
    // host's may begin before a late wake told just before it.
    if (!stalls_.empty() && from <= stalls_.back().to + std::chrono::milliseconds(1)) {
      stalls_.back().from = std::min(stalls_.back().from, from);
      stalls_.back().to = std::max(stalls_.back().to, to);
    } else {
      stalls_.push_back({from, to});
    }
  }

  // Waits until the probe has had a turn after `t` and read the steal of the tenth holding it.
  void settle(Clock::time_point t) {
    while (read_until_.load() < t.time_since_epoch().count()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  void run() {
    auto last = Clock::now();
    auto read_at = last;
    auto before = times();
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const auto now = Clock::now();
      if (now - last > kLate) tell(last, now);
      last = now;
      if (now - read_at >= std::chrono::milliseconds(100)) {
        auto after = times();
        if (after.size() == 8 && before.size() == 8) {
          unsigned long long all = 0;
          for (size_t i = 0; i < 8; ++i) all += after[i] - before[i];
          if (all > 0 && static_cast<double>(after[7] - before[7]) / static_cast<double>(all) >= kStolen)
            tell(read_at, now);
        }
        before = std::move(after);
        read_at = now;
        read_until_ = now.time_since_epoch().count();
      }
    }
    read_until_ = Clock::time_point::max().time_since_epoch().count();
  }

  std::mutex mu_;
  std::vector<Stretch> stalls_;
  std::atomic<bool> stop_{false};
  std::atomic<Clock::rep> read_until_{0};
  std::thread thread_;  // last: starts once everything above is there
};

}  // namespace zorv_test
