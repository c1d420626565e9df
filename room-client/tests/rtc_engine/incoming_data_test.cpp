#include <gtest/gtest.h>

#include "protocol/codec.h"
#include "rtc_engine/incoming_data.h"

namespace livekit::rtc_engine {
namespace {

namespace lp = livekit_protocol;
using namespace std::chrono_literals;

struct TestClock {
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(1000s);
  WallClock fn() {
    return [this] { return now; };
  }
};

lp::DataPacket packet(std::string sid, uint32_t seq, std::string text = "x") {
  lp::DataPacket p;
  p.participant_sid = std::move(sid);
  p.participant_identity = "alice";
  p.sequence = seq;
  lp::UserPacket user;
  user.payload.assign(text.begin(), text.end());
  p.value = lp::DataPacket::User{std::move(user)};
  return p;
}

std::vector<uint8_t> bytes_of(const lp::DataPacket& p) {
  auto b = lp::encode(p);
  return std::vector<uint8_t>(b.begin(), b.end());
}

TEST(ReliableSequencesTest, RepeatsAndOlderSequencesAreDropped) {
  TestClock clock;
  ReliableSequences seen(30s, clock.fn());
  std::vector<bool> accepted;
  for (uint32_t seq : {5u, 5u, 4u, 6u}) accepted.push_back(seen.accept(packet("PA_a", seq)));
  EXPECT_EQ(accepted, (std::vector<bool>{true, false, false, true}));
  EXPECT_TRUE(seen.accept(packet("PA_b", 1))) << "per sender";
  clock.now += 31s;
  EXPECT_TRUE(seen.accept(packet("PA_a", 5))) << "the entry expired";
}

TEST(ReliableSequencesTest, ZeroOrNoSenderAlwaysPassesAndRecordsNothing) {
  TestClock clock;
  ReliableSequences seen(30s, clock.fn());
  EXPECT_TRUE(seen.accept(packet("PA_a", 0)));
  EXPECT_TRUE(seen.accept(packet("PA_a", 0)));
  EXPECT_TRUE(seen.accept(packet("", 9)));
  EXPECT_TRUE(seen.accept(packet("", 9)));
  EXPECT_TRUE(seen.accept(packet("PA_a", 4294967295u)));
  EXPECT_TRUE(seen.accept(packet("PA_a", 0))) << "a wrap to 0 skips the check";
  EXPECT_FALSE(seen.accept(packet("PA_a", 1))) << "1 after the maximum is older until the entry expires";
}

TEST(TtlMapTest, SweepAndClockAnomaly) {
  TestClock clock;
  TtlMap<int> map(30s, clock.fn());
  map.set("a", 1);
  clock.now += 20s;
  map.set("b", 2);  // more than half the lifetime since the last sweep: sweeps (nothing expired)
  EXPECT_EQ(map.size(), 2u);
  clock.now += 20s;  // "a" expired, "b" not
  map.set("c", 3);   // 20 s since the sweep: sweeps, "a" goes
  EXPECT_EQ(map.size(), 2u);
  EXPECT_FALSE(map.get("a"));
  EXPECT_EQ(map.get("b"), 2);
  clock.now -= 1h;  // clock set back before the last sweep
  map.set("d", 4);
  EXPECT_FALSE(map.get("d")) << "nothing stored";
  EXPECT_EQ(map.get("b"), 2);
}

TEST(IncomingDataTest, TextUndecodableDuplicateAndValueless) {
  ReliableSequences seen;
  auto text = receive_data_packet(bytes_of(packet("PA_a", 1)), false, DataPacketKind::Reliable, seen);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().to_string(), "internal error: text messages aren't supported");

  std::vector<uint8_t> junk = {0xff, 0xff, 0xff};
  auto bad = receive_data_packet(junk, true, DataPacketKind::Reliable, seen);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("internal error: failed to decode data packet: ")) << bad.error().to_string();

  auto first = receive_data_packet(bytes_of(packet("PA_a", 1)), true, DataPacketKind::Reliable, seen);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->sender_sid, "PA_a");
  EXPECT_EQ((*first)->sender_identity, "alice");
  auto again = receive_data_packet(bytes_of(packet("PA_a", 1)), true, DataPacketKind::Reliable, seen);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "dropped";
  auto lossy1 = receive_data_packet(bytes_of(packet("PA_a", 1)), true, DataPacketKind::Lossy, seen);
  auto lossy2 = receive_data_packet(bytes_of(packet("PA_a", 1)), true, DataPacketKind::Lossy, seen);
  EXPECT_TRUE(lossy1 && *lossy1 && lossy2 && *lossy2) << "lossy packets are never checked";

  lp::DataPacket empty = packet("PA_a", 0);
  empty.value.reset();
  auto valueless = receive_data_packet(bytes_of(empty), true, DataPacketKind::Reliable, seen);
  ASSERT_TRUE(valueless);
  EXPECT_FALSE(*valueless);
}

// A sid without the participant prefix is no sid: the packet is still delivered.
TEST(IncomingDataTest, SidsWithoutThePrefixAreAbsent) {
  ReliableSequences seen;
  for (std::string sid : {"", "PA", "TR_x", "pa_x", "X"}) {
    auto r = receive_data_packet(bytes_of(packet(sid, 0)), true, DataPacketKind::Reliable, seen);
    ASSERT_TRUE(r && *r) << sid;
    EXPECT_FALSE((*r)->sender_sid) << sid;
  }
  EXPECT_EQ(participant_sid("PA_"), "PA_");
}

}  // namespace
}  // namespace livekit::rtc_engine
