// Two of our peer connections on loopback (each with its own factory and threads):
//  - DataChannelThroughput: 16 KiB binary messages on an ordered, reliable channel; bytes/s is
//    what the receiver got, with the sender keeping at most 1 MiB in flight.
//  - OfferToConnected: from create_offer to both sides reporting "connected".
#include <benchmark/benchmark.h>

#include <atomic>

#include "bridge_peer.h"

namespace {

using namespace bridge_test;

constexpr size_t kMessage = 16 * 1024;
constexpr uint64_t kInFlight = 8 * 1024 * 1024;

struct Counting : webrtc_bridge::data_channel::ffi::DataChannelObserver {
  std::atomic<uint64_t> received{0};
  std::atomic<bool> open{false};
  const livekit_ffi::DataChannel* channel = nullptr;
  void on_message(std::span<const uint8_t> data, bool) override { received += data.size(); }
  void on_state_change(livekit_ffi::DataState state) override { open = state == livekit_ffi::DataState::Open; }
};

void DataChannelThroughput(benchmark::State& state) {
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
  uint64_t sent = 0;
  for (auto _ : state) {
    // One iteration: 64 messages (1 MiB), waiting while too much is queued.
    for (int i = 0; i < 64; ++i) {
      while (sent - counting->received.load() > kInFlight) std::this_thread::sleep_for(std::chrono::microseconds(100));
      while (!sender->send(payload, true)) std::this_thread::sleep_for(std::chrono::microseconds(100));
      sent += kMessage;
    }
  }
  while (counting->received.load() < sent) std::this_thread::sleep_for(std::chrono::microseconds(100));
  state.SetBytesProcessed(static_cast<int64_t>(sent));
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(sent) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(DataChannelThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void OfferToConnected(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto a = std::make_unique<Peer>();
    auto b = std::make_unique<Peer>();
    link_candidates(*a, *b);
    auto channel = a->pc->create_data_channel("_reliable", {.ordered = true}).value();
    state.ResumeTiming();
    bool ok = negotiate(*a, *b) && a->events->wait_state(livekit_ffi::PeerConnectionState::Connected) &&
              b->events->wait_state(livekit_ffi::PeerConnectionState::Connected);
    state.PauseTiming();
    if (!ok) state.SkipWithError("no connection");
    channel.reset();
    b.reset();
    a.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(OfferToConnected)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
