#pragma once
// CPU time and context switches of this process's threads, added up by thread name, read
// from /proc before and after a measured loop: what each kind of thread spends per packet.
// Threads that start or end inside the loop count only with what they did while seen.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <unistd.h>

namespace engine_bench {

struct ThreadUse {
  double cpu_us = 0;
  double switches = 0;
};

// Keyed by thread id, so that a thread seen at both ends counts its difference only.
struct ThreadSnapshot {
  std::map<std::string, std::pair<std::string, ThreadUse>> by_tid;
};

inline ThreadSnapshot snapshot_threads() {
  ThreadSnapshot out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    ThreadUse use;
    uint64_t on_cpu_ns = 0;
    if (std::ifstream(task.path() / "schedstat") >> on_cpu_ns) use.cpu_us = static_cast<double>(on_cpu_ns) / 1000.0;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        use.switches += std::stod(line.substr(line.find(':') + 1));
    const auto tid = task.path().filename().string();
    if (tid == std::to_string(getpid())) name = "bench";  // the main thread, named after the binary
    out.by_tid[tid] = {name, use};
  }
  return out;
}

// The kind a thread name belongs to, as the counters name it.
inline std::string thread_kind(const std::string& name) {
  if (name.starts_with("network_thread")) return "network";
  if (name.starts_with("signaling_thr")) return "signaling";
  if (name.starts_with("zorv-rt-worker")) return "runtime";
  if (name.starts_with("worker_thread")) return "media_worker";
  if (name == "bench") return "bench";
  return "other";
}

// Sets "<kind>_sw" (switches) and "<kind>_us" (CPU microseconds) per packet for each kind
// of thread, and "cpu_us" for all of them.
inline void report_thread_use(benchmark::State& state, const ThreadSnapshot& before, const ThreadSnapshot& after,
                              int64_t packets) {
  if (packets <= 0) return;
  std::map<std::string, ThreadUse> kinds;
  for (const auto& [tid, entry] : after.by_tid) {
    ThreadUse use = entry.second;
    if (auto was = before.by_tid.find(tid); was != before.by_tid.end()) {
      use.cpu_us -= was->second.second.cpu_us;
      use.switches -= was->second.second.switches;
    }
    auto& kind = kinds[thread_kind(entry.first)];
    kind.cpu_us += use.cpu_us;
    kind.switches += use.switches;
  }
  double total_us = 0;
  const auto n = static_cast<double>(packets);
  for (const auto& [kind, use] : kinds) {
    state.counters[kind + "_sw"] = use.switches / n;
    state.counters[kind + "_us"] = use.cpu_us / n;
    total_us += use.cpu_us;
  }
  state.counters["cpu_us"] = total_us / n;
}

}  // namespace engine_bench
