// The room's data side between Rooms on the test media server: user data, chat,
// transcriptions and keypad digits both ways with topics and destinations; text and byte
// streams; procedure calls over packets and over streams; room-information and token
// updates; and hostile input that must be dropped or refused while the room keeps working.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "client/transport/network_transport.h"
#include "data_stream/stream_uuid.h"
#include "livekit_test/media_server.h"
#include "room/room.h"
#include "zorv_rt/runtime.h"
#include "zorv_rt/select.h"
#include "zorv_rt/time.h"

namespace livekit::room {
namespace {

namespace lp = livekit_protocol;
namespace asio = boost::asio;
using livekit_test::MediaServer;
using namespace std::chrono_literals;
using Handler = std::function<asio::awaitable<RpcResult>(RpcInvocation)>;

template <class T>
bool is(const RoomEvent& e) {
  return std::holds_alternative<T>(e.event);
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

class RoomDataTest : public ::testing::Test {
 public:
  RoomDataTest() : rt_(runtime_options()) { signal_client::shared_websocket_transport()->set_proxy(std::nullopt); }
  static zorv_rt::RuntimeOptions runtime_options() {
    zorv_rt::RuntimeOptions o;
    o.worker_threads = 4;
    return o;
  }

  RoomOptions options() {
    RoomOptions o;
    o.engine.session.factory = factory_;
    return o;
  }

  Room::Connected join(const std::string& identity, RoomOptions o) {
    auto c = rt_.block_on(Room::connect(server_.url(), MediaServer::token("r", identity), std::move(o)));
    EXPECT_TRUE(c) << (c ? "" : c.error().to_string());
    return std::move(*c);
  }
  Room::Connected join(const std::string& identity) { return join(identity, options()); }

  // Joins everyone and waits until each room knows all the others.
  std::vector<Room::Connected> join_all(const std::vector<std::string>& identities) {
    std::vector<Room::Connected> rooms;
    for (const auto& id : identities) rooms.push_back(join(id));
    for (auto& r : rooms)
      for (int i = 0; i < 2000 && r.room->remote_participants().size() + 1 < identities.size(); ++i)
        std::this_thread::sleep_for(5ms);
    for (auto& r : rooms) EXPECT_EQ(r.room->remote_participants().size() + 1, identities.size());
    return rooms;
  }

  // Events until `pred` accepts one (20 s at most); the ones on the way are kept in `seen`.
  template <class Pred>
  bool wait_for(zorv_rt::mpsc::UnboundedReceiver<RoomEvent>& rx, Pred pred, std::vector<RoomEvent>* seen = nullptr) {
    return rt_.block_on([](zorv_rt::mpsc::UnboundedReceiver<RoomEvent>& rx, std::vector<RoomEvent>* seen,
                           Pred pred) -> asio::awaitable<bool> {
      auto deadline = zorv_rt::sleep_branch(20s);
      for (;;) {
        auto ready = co_await zorv_rt::select(rx, deadline);
        if (ready.index() == 1) co_return false;
        auto& e = std::get<0>(ready);
        if (!e) co_return false;
        bool hit = pred(*e);
        if (seen) seen->push_back(std::move(*e));
        if (hit) co_return true;
      }
    }(rx, seen, pred));
  }

  // A marker sent from `from` to everyone: once `at` has it, every packet `from` sent
  // before it to `at` has arrived too (the relay keeps one sender's reliable order).
  bool flush(Room& from, Room::Connected& at, std::vector<RoomEvent>* seen) {
    std::string marker = "marker-" + data_stream::new_stream_id();
    DataPublish d{std::vector<std::uint8_t>(marker.begin(), marker.end()), std::string("marker"), true, {}};
    if (!rt_.block_on(from.publish_data(std::move(d)))) return false;
    return wait_for(at.events, [&](const RoomEvent& e) {
      auto* r = std::get_if<RoomEvent::DataReceived>(&e.event);
      return r && text_of(r->payload) == marker;
    }, seen);
  }

  void close(Room& room) {
    auto r = rt_.block_on(room.close());
    EXPECT_TRUE(r);
    EXPECT_EQ(room.running_tasks(), 0u);
  }

  void register_method(Room& room, std::string method, Handler h) {
    room.rpc_server().register_method(std::move(method), std::make_shared<Handler>(std::move(h)));
  }

  std::expected<std::string, RpcError> call(Room& from, PerformRpcParams p) { return rt_.block_on(from.perform_rpc(std::move(p))); }

  // Publishes a raw packet as `from`: what a misbehaving client could put on the wire.
  bool publish_raw(Room& from, lp::DataPacket::Value value, std::vector<std::string> to = {}) {
    lp::DataPacket p;
    p.destination_identities = std::move(to);
    p.value = std::move(value);
    return rt_.block_on(from.engine()->publish_data(std::move(p), rtc_engine::DataPacketKind::Reliable)).has_value();
  }

  MediaServer server_;
  std::shared_ptr<livekit_ffi::PeerConnectionFactory> factory_ =
      livekit_ffi::create_peer_connection_factory(livekit_ffi::PeerConnectionFactoryOptions{.loopback_only = true});
  zorv_rt::Runtime rt_;
};

TEST_F(RoomDataTest, UserDataReachesOnlyItsDestinationsWithTopicAndSender) {
  auto rooms = join_all({"alice", "bob", "carol"});
  auto& alice = rooms[0];
  auto& bob = rooms[1];
  auto& carol = rooms[2];

  // Private, reliable, with a topic: bob only.
  ASSERT_TRUE(rt_.block_on(alice.room->publish_data(
      DataPublish{{'p', 'r', 'i', 'v'}, std::string("secret"), true, {"bob"}})));
  EXPECT_TRUE(wait_for(bob.events, [](const RoomEvent& e) {
    auto* d = std::get_if<RoomEvent::DataReceived>(&e.event);
    return d && text_of(d->payload) == "priv" && d->topic == "secret" && d->participant_identity == "alice" &&
           d->kind == rtc_engine::DataPacketKind::Reliable;
  }));
  std::vector<RoomEvent> carol_saw;
  ASSERT_TRUE(flush(*alice.room, carol, &carol_saw));
  for (auto& e : carol_saw) {
    if (auto* d = std::get_if<RoomEvent::DataReceived>(&e.event)) {
      EXPECT_NE(text_of(d->payload), "priv");
    }
  }

  // The other way, to everyone, lossy and without a topic.
  ASSERT_TRUE(rt_.block_on(bob.room->publish_data(DataPublish{{'a', 'l', 'l'}, std::nullopt, false, {}})));
  for (auto* at : {&alice, &carol}) {
    EXPECT_TRUE(wait_for(at->events, [](const RoomEvent& e) {
      auto* d = std::get_if<RoomEvent::DataReceived>(&e.event);
      return d && text_of(d->payload) == "all" && !d->topic && d->participant_identity == "bob" &&
             d->kind == rtc_engine::DataPacketKind::Lossy;
    }));
  }
  for (auto& r : rooms) close(*r.room);
}

TEST_F(RoomDataTest, CallsEndWhenTheCalleeLeavesOrNeverAcknowledges) {
  auto rooms = join_all({"alice", "bob"});
  auto& alice = rooms[0];
  auto& bob = rooms[1];
  register_method(*bob.room, "slow", [](RpcInvocation) -> asio::awaitable<RpcResult> {
    co_await zorv_rt::sleep(30s);
    co_return std::string("late");
  });
  // Bob's packets are lost at the server: no acknowledgement ever comes.
  server_.lose_data_from("r", "bob", true);
  auto r = call(*alice.room, PerformRpcParams{"bob", "slow", "", 800ms, RpcRequestForm::Packet});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 1501u);
  server_.lose_data_from("r", "bob", false);

  // Bob leaves while the call runs: the caller hears "Recipient disconnected" at once.
  auto pending = rt_.handle().spawn(alice.room->perform_rpc(PerformRpcParams{"bob", "slow", "", 60s, RpcRequestForm::Packet}),
                                    "call");
  for (int i = 0; i < 500 && alice.room->rpc_client().pending_count() < 2; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);  // the request reaches bob
  close(*bob.room);
  auto left = rt_.block_on(pending.join());
  ASSERT_TRUE(left);
  ASSERT_FALSE(*left);
  EXPECT_EQ(left->error().code, 1503u);
  EXPECT_EQ(alice.room->rpc_client().pending_count(), 0u);
  close(*alice.room);
}

}  // namespace
}  // namespace livekit::room
