// On loopback with the test media server (run it inside webrtc-bridge/tests/loopback-netns):
//  - ConnectToFirstPacket: RtcSession::connect of A until B has A's first reliable packet, with
//    the server joining A in debounced mode and in fast-publish mode.
//  - EngineReliable1KiB: reliable 1 KiB user packets A -> B through the engine and the
//    server's relay, in packets per second; A publishes from one task, each publish waiting
//    for its answer (the packet handed to the open channel), as a room does.
//  - BareRelayed1KiB: the same messages A -> relay -> B over bare bridge peer connections,
//    the relay passing each message on from the library's thread: like for like with the
//    engine's two hops (and its threads: one factory for both clients, one for the relay, whose
//    network and worker threads run at the server's priority), without the engine; with arg 1
//    the relay also decodes and re-encodes each packet with its sender written in, as the
//    server's room layer does.
//  - BareReliable1KiB: the same messages over one bare connection A -> B.
// The packet runs have a fixed number of rounds, so that each is one run of its set-up, and
// count what each kind of thread spent per packet (thread_usage.h): CPU microseconds
// ("<kind>_us", "cpu_us" for all) and context switches ("<kind>_sw").
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "bridge_peer.h"
#include "protocol/codec.h"
#include "thread_usage.h"
#include "client/transport/network_transport.h"
#include "livekit_test/media_server.h"
#include "rtc_engine/rtc_engine.h"
#include "zorv_rt/runtime.h"
#include "zorv_rt/select.h"
#include "zorv_rt/time.h"

namespace {

using namespace livekit::rtc_engine;
namespace lp = livekit_protocol;
using namespace std::chrono_literals;

constexpr int kPackets = 1000;
constexpr int kPacketRounds = 40;

lp::DataPacket packet(size_t size) {
  lp::UserPacket user;
  user.payload.assign(size, 0x5a);
  lp::DataPacket p;
  p.value = lp::DataPacket::User{std::move(user)};
  return p;
}

struct Fixture {
  livekit_test::MediaServer server;
  std::shared_ptr<livekit_ffi::PeerConnectionFactory> factory =
      livekit_ffi::create_peer_connection_factory(livekit_ffi::PeerConnectionFactoryOptions{.loopback_only = true});
  zorv_rt::Runtime rt{[] {
    zorv_rt::RuntimeOptions o;
    o.worker_threads = 4;
    return o;
  }()};

  explicit Fixture(livekit_test::MediaServer::Options options = {}) : server(std::move(options)) {
    livekit::signal_client::shared_websocket_transport()->set_proxy(std::nullopt);
  }

  std::optional<RtcSession::Connected> connect(const std::string& identity) {
    SessionOptions options;
    options.factory = factory;
    auto c = rt.block_on(RtcSession::connect(server.url(), livekit_test::MediaServer::token("r", identity), options));
    if (!c) return std::nullopt;
    return std::move(*c);
  }

  // Waits for `n` data events (10 s at most).
  bool receive(SessionEventReceiver& rx, int n) {
    return rt.block_on([](SessionEventReceiver& rx, int n) -> boost::asio::awaitable<bool> {
      auto deadline = zorv_rt::sleep_branch(10s);
      int got = 0;
      while (got < n) {
        auto ready = co_await zorv_rt::select(rx, deadline);
        if (ready.index() == 1) co_return false;
        auto& e = std::get<0>(ready);
        if (!e) co_return false;
        if (std::holds_alternative<SessionEvent::Data>(e->event)) ++got;
      }
      co_return true;
    }(rx, n));
  }

  // Publishes, retrying while the channel's buffer is full.
  void publish(RtcSession& s, const lp::DataPacket& p) {
    while (!rt.block_on(s.publish_data(p, DataPacketKind::Reliable))) std::this_thread::sleep_for(100us);
  }
};

// Arg 0: the server joins us in debounced mode (two peer connections, the subscriber first),
// where the first publish waits the negotiation's 150 ms after the last request before its
// offer; arg 1: fast publish, where the offer goes at once. The difference is that wait. The
// counters split the time: "connect_ms" until RtcSession::connect returned (join answered and
// the subscriber's offer answered), "publish_ms" from there until the first packet arrived
// (the publisher's offer, answer, ICE, DTLS and SCTP, and the packet itself).
void ConnectToFirstPacket(benchmark::State& state) {
  livekit_test::MediaServer::Options server_options;
  server_options.fast_publish = state.range(0) == 1;
  Fixture f(server_options);
  auto b = f.connect("bob");
  if (!b) return state.SkipWithError("bob did not connect");
  double connect_ms = 0, publish_ms = 0;
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    auto a = f.connect("alice");
    if (!a) return state.SkipWithError("alice did not connect");
    const auto connected = std::chrono::steady_clock::now();
    f.publish(*a->session, packet(16));
    if (!f.receive(b->events, 1)) return state.SkipWithError("nothing arrived");
    const auto arrived = std::chrono::steady_clock::now();
    connect_ms += std::chrono::duration<double, std::milli>(connected - began).count();
    publish_ms += std::chrono::duration<double, std::milli>(arrived - connected).count();
    state.PauseTiming();
    f.rt.block_on(a->session->close());
    state.ResumeTiming();
  }
  state.counters["connect_ms"] = connect_ms / static_cast<double>(state.iterations());
  state.counters["publish_ms"] = publish_ms / static_cast<double>(state.iterations());
  f.rt.block_on(b->session->close());
}
BENCHMARK(ConnectToFirstPacket)->ArgName("fast_publish")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true);

void EngineReliable1KiB(benchmark::State& state) {
  Fixture f;
  EngineOptions options;
  options.session.factory = f.factory;
  auto a = f.rt.block_on(RtcEngine::connect(f.server.url(), livekit_test::MediaServer::token("r", "alice"), options));
  auto b = f.connect("bob");
  if (!a || !b) return state.SkipWithError("no connection");
  const auto p = packet(1024);
  f.publish(*a->engine->current_session(), p);
  if (!f.receive(b->events, 1)) return state.SkipWithError("nothing arrived");
  int64_t total = 0;
  const auto threads_before = engine_bench::snapshot_threads();
  for (auto _ : state) {
    auto sender = f.rt.block_on([](std::shared_ptr<RtcEngine> engine, lp::DataPacket p)
                                    -> boost::asio::awaitable<zorv_rt::JoinHandle<int>> {
      co_return zorv_rt::spawn(
          [](std::shared_ptr<RtcEngine> engine, lp::DataPacket p) -> boost::asio::awaitable<int> {
            int failed = 0;
            for (int i = 0; i < kPackets; ++i)
              if (!co_await engine->publish_data(p, DataPacketKind::Reliable)) ++failed;
            co_return failed;
          }(std::move(engine), std::move(p)),
          "publisher");
    }(a->engine, p));
    if (!f.receive(b->events, kPackets)) return state.SkipWithError("packets missing");
    auto failed = sender.join_blocking();
    if (!failed || *failed) return state.SkipWithError("publishing failed");
    total += kPackets;
  }
  engine_bench::report_thread_use(state, threads_before, engine_bench::snapshot_threads(), total);
  state.counters["packets/s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  f.rt.block_on(a->engine->close());
  f.rt.block_on(b->session->close());
}
BENCHMARK(EngineReliable1KiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kPacketRounds);

struct Counting : webrtc_bridge::data_channel::ffi::DataChannelObserver {
  std::atomic<int64_t> received{0};
  std::atomic<bool> open{false};
  void on_message(std::span<const uint8_t>, bool) override { ++received; }
  void on_state_change(livekit_ffi::DataState s) override { open = s == livekit_ffi::DataState::Open; }
};

// Sends the benchmark's packets on `sender` until `counting` has them all; packets per second.
void send_and_count(benchmark::State& state, const livekit_ffi::DataChannel& sender, const Counting& counting) {
  auto bytes = lp::encode(packet(1024));
  std::vector<uint8_t> message(bytes.begin(), bytes.end());
  int64_t sent = 0;
  const auto threads_before = engine_bench::snapshot_threads();
  for (auto _ : state) {
    for (int i = 0; i < kPackets; ++i) {
      while (!sender.send(message, true)) std::this_thread::sleep_for(100us);
      ++sent;
    }
    while (counting.received.load() < sent) std::this_thread::sleep_for(100us);
  }
  engine_bench::report_thread_use(state, threads_before, engine_bench::snapshot_threads(), sent);
  state.counters["packets/s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
}

void BareReliable1KiB(benchmark::State& state) {
  bridge_test::Peer a, b;
  bridge_test::link_candidates(a, b);
  auto sender = a.pc->create_data_channel("_reliable", {.ordered = true}).value();
  auto sender_events = std::make_shared<Counting>();
  sender->register_observer(std::make_unique<webrtc_bridge::data_channel::ffi::DataChannelObserverWrapper>(sender_events));
  if (!bridge_test::negotiate(a, b) || !b.events->rec.wait([&] { return !b.events->remote_channels.empty(); }))
    return state.SkipWithError("no connection");
  auto receiver = b.events->rec.read([&] { return b.events->remote_channels[0]; });
  auto counting = std::make_shared<Counting>();
  receiver->register_observer(std::make_unique<webrtc_bridge::data_channel::ffi::DataChannelObserverWrapper>(counting));
  while (!sender_events->open) std::this_thread::sleep_for(100us);
  send_and_count(state, *sender, *counting);
}
BENCHMARK(BareReliable1KiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kPacketRounds);

// Passes each message on to the next connection's channel, from the library's thread; with
// `reencode`, as a packet decoded, its sender written in and encoded again.
struct Forwarding : webrtc_bridge::data_channel::ffi::DataChannelObserver {
  std::shared_ptr<livekit_ffi::DataChannel> next;
  bool reencode = false;
  void on_message(std::span<const uint8_t> data, bool binary) override {
    std::vector<uint8_t> reencoded;
    if (reencode) {
      auto packet = lp::decode_data_packet(data);
      if (!packet) return;
      packet->participant_identity = "alice";
      packet->participant_sid = "PA_alice";
      if (auto* user = packet->value ? std::get_if<lp::DataPacket::User>(&*packet->value) : nullptr) {
        user->value.participant_identity = "alice";
        user->value.participant_sid = "PA_alice";
      }
      auto bytes = lp::encode(*packet);
      reencoded.assign(bytes.begin(), bytes.end());
      data = reencoded;
    }
    while (!next->send(data, binary)) std::this_thread::sleep_for(50us);
  }
};

void BareRelayed1KiB(benchmark::State& state) {
  // The same threads as the engine run: the two clients share one factory, the relay's two
  // sides another, at the priorities the server runs its own at. On one processor a
  // real-time network thread preempts the ordinary one that wakes it and then waits for the
  // lock that one still holds: a relay at the ordinary priority would be spared that cost,
  // which the engine's run pays in the server.
  auto clients = livekit_ffi::create_peer_connection_factory(livekit_ffi::PeerConnectionFactoryOptions{.loopback_only = true});
  auto relay = livekit_ffi::create_peer_connection_factory(livekit_ffi::PeerConnectionFactoryOptions{.loopback_only = true});
  livekit_test::MediaServer::raise_media_threads(*relay);
  bridge_test::Peer a(clients), ra(relay), rb(relay), b(clients);
  bridge_test::link_candidates(a, ra);
  bridge_test::link_candidates(rb, b);
  auto sender = a.pc->create_data_channel("_reliable", {.ordered = true}).value();
  auto onward = rb.pc->create_data_channel("_reliable", {.ordered = true}).value();
  auto sender_events = std::make_shared<Counting>();
  sender->register_observer(std::make_unique<webrtc_bridge::data_channel::ffi::DataChannelObserverWrapper>(sender_events));
  auto onward_events = std::make_shared<Counting>();
  onward->register_observer(std::make_unique<webrtc_bridge::data_channel::ffi::DataChannelObserverWrapper>(onward_events));
  if (!bridge_test::negotiate(a, ra) || !bridge_test::negotiate(rb, b) ||
      !ra.events->rec.wait([&] { return !ra.events->remote_channels.empty(); }) ||
      !b.events->rec.wait([&] { return !b.events->remote_channels.empty(); }))
    return state.SkipWithError("no connection");
  auto relay_in = ra.events->rec.read([&] { return ra.events->remote_channels[0]; });
  auto forwarding = std::make_shared<Forwarding>();
  forwarding->next = onward;
  forwarding->reencode = state.range(0) == 1;
  relay_in->register_observer(std::make_unique<webrtc_bridge::data_channel::ffi::DataChannelObserverWrapper>(forwarding));
  auto receiver = b.events->rec.read([&] { return b.events->remote_channels[0]; });
  auto counting = std::make_shared<Counting>();
  receiver->register_observer(std::make_unique<webrtc_bridge::data_channel::ffi::DataChannelObserverWrapper>(counting));
  while (!sender_events->open || !onward_events->open) std::this_thread::sleep_for(100us);
  send_and_count(state, *sender, *counting);
}
BENCHMARK(BareRelayed1KiB)->ArgName("reencode")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(kPacketRounds);

}  // namespace
