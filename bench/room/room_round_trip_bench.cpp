// Two Rooms on the test media server over loopback: a procedure call's round trip over data
// packets and over data streams (median and p99 of 1,000 calls), and 1 MiB texts sent as
// data streams from one room to the other until the receiver has read them whole.
// Run it inside the loopback namespace: webrtc-bridge/tests/loopback-netns <this program>.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "../support/two_rooms.h"

namespace {

using namespace livekit;
using namespace std::chrono_literals;
using Handler = std::function<boost::asio::awaitable<room::RpcResult>(room::RpcInvocation)>;

// Bob answers "echo" with what he was sent.
struct TwoRooms : bench_support::TwoRooms {
  TwoRooms() {
    if (!alice || !bob) return;
    bob->room->rpc_server().register_method(
        "echo", std::make_shared<Handler>([](room::RpcInvocation i) -> boost::asio::awaitable<room::RpcResult> {
          co_return std::move(i.payload);
        }));
  }
};

void RpcRoundTrip(benchmark::State& state) {
  TwoRooms rooms;
  if (!rooms.alice || !rooms.bob) {
    state.SkipWithError("could not join");
    return;
  }
  auto form = state.range(0) == 0 ? room::RpcRequestForm::Packet : room::RpcRequestForm::Stream;
  std::vector<double> micros;
  for (auto _ : state) {
    micros.clear();
    for (int i = 0; i < 1000; ++i) {
      auto start = std::chrono::steady_clock::now();
      auto r = rooms.rt.block_on(rooms.alice->room->perform_rpc(room::PerformRpcParams{"bob", "echo", "ping", 10s, form}));
      auto took = std::chrono::steady_clock::now() - start;
      if (!r || *r != "ping") {
        state.SkipWithError("call failed");
        return;
      }
      micros.push_back(std::chrono::duration<double, std::micro>(took).count());
    }
  }
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.SetLabel(form == room::RpcRequestForm::Packet ? "packets" : "data streams");
}
BENCHMARK(RpcRoundTrip)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void TextStream1MiB(benchmark::State& state) {
  TwoRooms rooms;
  if (!rooms.alice || !rooms.bob) {
    state.SkipWithError("could not join");
    return;
  }
  std::string text;
  for (int i = 0; text.size() < (1u << 20); ++i) text += "word" + std::to_string(i * 7919 % 1000) + ' ';
  text.resize(1 << 20);
  data_stream::TextStreamOptions options{.topic = "bench", .destination_identities = {"bob"}};
  options.compression_allowed = state.range(0) != 0;
  for (auto _ : state) {
    auto sent = rooms.rt.block_on(rooms.alice->room->send_text(text, options));
    if (!sent) {
      state.SkipWithError("send failed");
      return;
    }
    // Until bob has read the whole text.
    std::shared_ptr<data_stream::StreamReader> reader;
    while (!reader) {
      auto e = rooms.rt.block_on(rooms.bob->events.recv());
      if (!e) break;
      if (auto* o = std::get_if<room::RoomEvent::TextStreamOpened>(&e->event)) reader = o->reader;
    }
    auto got = reader ? rooms.rt.block_on(reader->read_all()) : std::unexpected(data_stream::DataStreamError(
                                                                    data_stream::DataStreamError::Kind::Internal));
    if (!got || got->size() != text.size()) {
      state.SkipWithError("text did not arrive whole");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
  state.SetLabel(state.range(0) ? "deflate where allowed" : "uncompressed");
}
BENCHMARK(TextStream1MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
