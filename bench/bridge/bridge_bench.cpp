// Our bridge against Chromium's own WebRTC stack, on loopback inside a network namespace whose
// only interface is lo (the program re-executes itself through webrtc-bridge/tests/loopback-netns):
//  - DataChannel*: 64 MiB in 16 KiB binary messages on an ordered, reliable channel, at most
//    8 MiB sent but not yet received; each iteration is timed from the first send to the last
//    byte received.
//  - OfferToConnected*: from create_offer to both sides reporting "connected".
//  - AudioSourceToSinkLatency (bench/media_sources, linked into this program): a burst from our
//    audio source until the far side's sink hears it.
// Ours are two of our peer connections, each with its own factory and threads; Chromium's are two
// RTCPeerConnections in one headless page. A summary with the ratios follows the table.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bridge_peer.h"
#include "chromium_peer.h"

namespace {

using namespace bridge_test;
using Clock = std::chrono::steady_clock;

constexpr size_t kMessage = 16 * 1024;
constexpr uint64_t kTotal = 64ull * 1024 * 1024;
constexpr uint64_t kInFlight = 8ull * 1024 * 1024;

// Means of the timed iterations, by name, for the summary.
struct Results {
  std::map<std::string, std::vector<double>> samples;
  void add(const std::string& name, double value) { samples[name].push_back(value); }
  std::optional<double> mean(const std::string& name) const {
    auto it = samples.find(name);
    if (it == samples.end() || it->second.empty()) return std::nullopt;
    double sum = 0;
    for (double v : it->second) sum += v;
    return sum / static_cast<double>(it->second.size());
  }
};
Results results;

zorv_test::ChromiumPeer& chromium() {
  static zorv_test::ChromiumPeer peer;
  return peer;
}

struct Counting : webrtc_bridge::data_channel::ffi::DataChannelObserver {
  std::atomic<uint64_t> received{0};
  std::atomic<bool> open{false};
  void on_message(std::span<const uint8_t> data, bool) override { received += data.size(); }
  void on_state_change(livekit_ffi::DataState state) override { open = state == livekit_ffi::DataState::Open; }
};

void DataChannelOurs(benchmark::State& state) {
  Peer a, b;
  link_candidates(a, b);
  auto sender = a.pc->create_data_channel("_reliable", {.ordered = true}).value();
  auto sender_events = std::make_shared<Counting>();
  sender->register_observer(std::make_unique<webrtc_bridge::data_channel::ffi::DataChannelObserverWrapper>(sender_events));
  if (!negotiate(a, b) || !b.events->rec.wait([&] { return !b.events->remote_channels.empty(); })) {
    state.SkipWithError("no connection");
    return;
  }
  auto receiver = b.events->rec.read([&] { return b.events->remote_channels[0]; });
  auto counting = std::make_shared<Counting>();
  receiver->register_observer(std::make_unique<webrtc_bridge::data_channel::ffi::DataChannelObserverWrapper>(counting));
  while (!sender_events->open) std::this_thread::sleep_for(std::chrono::microseconds(100));

  const std::vector<uint8_t> payload(kMessage, 0x5a);
  for (auto _ : state) {
    const uint64_t base = counting->received.load();
    uint64_t sent = 0;
    auto start = Clock::now();
    while (sent < kTotal) {
      while (sent - (counting->received.load() - base) > kInFlight) std::this_thread::sleep_for(std::chrono::microseconds(50));
      while (!sender->send(payload, true)) std::this_thread::sleep_for(std::chrono::microseconds(50));
      sent += kMessage;
    }
    while (counting->received.load() - base < sent) std::this_thread::sleep_for(std::chrono::microseconds(50));
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    results.add("dc_ours", static_cast<double>(kTotal) / seconds / 1e6);
  }
  state.SetBytesProcessed(static_cast<int64_t>(kTotal * state.iterations()));
}
BENCHMARK(DataChannelOurs)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void DataChannelChromium(benchmark::State& state) {
  for (auto _ : state) {
    auto r = chromium().call("loopbackRun", {{"total", kTotal}, {"message", kMessage}, {"inFlight", kInFlight}});
    double seconds = r["transferMs"].get<double>() / 1e3;
    state.SetIterationTime(seconds);
    results.add("dc_chromium", static_cast<double>(kTotal) / seconds / 1e6);
  }
  state.SetBytesProcessed(static_cast<int64_t>(kTotal * state.iterations()));
}
BENCHMARK(DataChannelChromium)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void OfferToConnectedOurs(benchmark::State& state) {
  for (auto _ : state) {
    auto a = std::make_unique<Peer>();
    auto b = std::make_unique<Peer>();
    link_candidates(*a, *b);
    auto channel = a->pc->create_data_channel("_reliable", {.ordered = true}).value();
    auto start = Clock::now();
    bool ok = negotiate(*a, *b) && a->events->wait_state(livekit_ffi::PeerConnectionState::Connected) &&
              b->events->wait_state(livekit_ffi::PeerConnectionState::Connected);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!ok) state.SkipWithError("no connection");
    state.SetIterationTime(seconds);
    results.add("connect_ours", seconds * 1e3);
    channel.reset();
    b.reset();
    a.reset();
  }
}
BENCHMARK(OfferToConnectedOurs)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

void OfferToConnectedChromium(benchmark::State& state) {
  for (auto _ : state) {
    auto r = chromium().call("loopbackRun", {{"total", kMessage}, {"message", kMessage}, {"inFlight", kInFlight}});
    double ms = r["connectMs"].get<double>();
    state.SetIterationTime(ms / 1e3);
    results.add("connect_chromium", ms);
  }
}
BENCHMARK(OfferToConnectedChromium)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

void print_ratio(const char* what, const char* unit, const char* ours, const char* theirs, bool higher_is_better) {
  auto o = results.mean(ours);
  auto t = results.mean(theirs);
  if (!o || !t) return;
  double ratio = higher_is_better ? *o / *t : *t / *o;
  std::printf("%-28s ours %8.2f %s   Chromium %8.2f %s   ours is %.2fx %s\n", what, *o, unit, *t, unit, ratio,
              higher_is_better ? "Chromium's rate" : "as fast");
}

// Prints as usual and keeps the mean time of benchmarks whose figures the summary shows but that
// live in other files.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  CollectingReporter() : ConsoleReporter(::isatty(1) ? OO_Color : OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration && run.run_name.function_name == "AudioSourceToSinkLatency" &&
          !run.error_occurred)
        results.add("audio_latency_ms", run.GetAdjustedRealTime());  // in the benchmark's unit, ms
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("ZORV_BENCH_IN_NETNS")) {
    ::setenv("ZORV_BENCH_IN_NETNS", "1", 1);
    std::vector<char*> args{const_cast<char*>(ZORV_LOOPBACK_NETNS)};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(ZORV_LOOPBACK_NETNS, args.data());
    std::perror("cannot enter the loopback network namespace");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\nSummary (means of the timed iterations, load %s):\n", [] {
    static char load[64] = "?";
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
      if (!std::fgets(load, sizeof load, f)) load[0] = 0;
      std::fclose(f);
      if (char* nl = std::strchr(load, '\n')) *nl = 0;
    }
    return load;
  }());
  print_ratio("data channel (16 KiB msgs)", "MB/s", "dc_ours", "dc_chromium", true);
  print_ratio("offer -> connected", "ms", "connect_ours", "connect_chromium", false);
  if (auto latency = results.mean("audio_latency_ms"))
    std::printf("%-28s ours %8.2f ms\n", "audio source -> sink", *latency);
  return 0;
}
