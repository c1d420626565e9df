// The wire form of data-track frames: cutting and putting together again, and packets a
// hostile or broken peer might send.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "data_track/packet.h"

namespace livekit::data_track {
namespace {

// Fills with seed + 7i modulo 256, so seed 1 gives 1, 8, 15. Neighbouring bytes differ and the
// pattern repeats after 256 bytes, which shows shifted or missing data where a constant fill would
// not.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}

// Expects every packet to be valid and accepted, so it does not suit malformed input. A push has
// three outcomes: an error, success without a frame yet, and a finished frame. The last finished
// frame is returned, and later pushes that complete nothing do not clear it.
std::optional<WireFrame> feed(FrameAssembler& a, const std::vector<Packet>& packets) {
  std::optional<WireFrame> out;
  for (const auto& p : packets) {
    auto h = read_header(p);
    EXPECT_TRUE(h) << h.error();
    auto r = a.push(*h, p);
    EXPECT_TRUE(r) << r.error();
    if (r && *r) out = std::move(**r);
  }
  return out;
}

TEST(DataTrackPacketTest, FramesOfEverySizeComeBackWhole) {
  struct Case {
    std::size_t size;
    bool timestamp;
    bool cipher;
    std::size_t packets;
  };
  // The payload room in a packet without frame headers. A timestamp or cipher takes some of that
  // room in the first packet, so a payload of exactly this size needs one packet when plain and
  // two when it has both.
  const std::size_t body = kMaxPacketSize - kHeaderSize;
  for (auto c : {Case{0, false, false, 1}, Case{1, true, false, 1}, Case{body, false, false, 1},
                 Case{body + 1, false, false, 2}, Case{body, true, true, 2}, Case{5 * body + 3, true, true, 6},
                 Case{1 << 20, false, true, 65}}) {
    SCOPED_TRACE(c.size);
    WireFrame f;
    f.payload = bytes(c.size);
    if (c.timestamp) f.user_timestamp = 0x0102030405060708ull;
    if (c.cipher) f.cipher = FrameCipher{255, bytes(kIvSize, 9)};
    // Starts close to the 16-bit limit so that long frames wrap: six packets end at 0, and 65
    // packets end at 65595 - 65536 = 59.
    std::uint16_t seq = 65530;
    auto packets = packetize(f, 42, 7, seq);
    EXPECT_EQ(packets.size(), c.packets);
    EXPECT_EQ(seq, static_cast<std::uint16_t>(65530 + c.packets));
    for (auto& p : packets) EXPECT_LE(p.size(), kMaxPacketSize);
    FrameAssembler a;
    auto back = feed(a, packets);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->payload, f.payload);
    EXPECT_EQ(back->user_timestamp, f.user_timestamp);
    EXPECT_EQ(back->cipher.has_value(), c.cipher);
    if (c.cipher) {
      EXPECT_EQ(back->cipher->key_index, 255);
      EXPECT_EQ(back->cipher->iv, f.cipher->iv);
    }
  }
}

TEST(DataTrackPacketTest, PacketsOutOfOrderAndRepeatedStillMakeOneFrame) {
  WireFrame f;
  f.payload = bytes(40'000);
  std::uint16_t seq = 0;
  auto packets = packetize(f, 3, 1, seq);
  ASSERT_EQ(packets.size(), 3u);
  // Packet 2 comes twice before the frame is complete. The repeat must be accepted without an
  // error, yet not counted: three pushes would otherwise look like a whole frame while packet 1 is
  // still missing.
  std::vector<Packet> shuffled = {packets[2], packets[0], packets[2], packets[1]};
  FrameAssembler a;
  auto back = feed(a, shuffled);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->payload, f.payload);
}

TEST(DataTrackPacketTest, FramesGoOutInOrderAndLateOnesAreDropped) {
  FrameAssembler a;
  std::uint16_t seq = 0;
  auto frame = [&](std::uint32_t number) {
    WireFrame f;
    f.payload = bytes(20'000, static_cast<std::uint8_t>(number));
    return packetize(f, 1, number, seq);
  };
  // The numbers run 0xffffffff, 0, 1, so an assembler that compared them as plain integers would
  // take frame 0 to be older than the first one.
  auto f1 = frame(0xffffffffu);  // across the wrap of the counter
  auto f2 = frame(0);
  auto f3 = frame(1);
  // Frame 2 is left incomplete when 3 completes; 1 completes first.
  EXPECT_TRUE(feed(a, {f1[0], f2[0]}) == std::nullopt);
  EXPECT_TRUE(feed(a, {f1[1]}));
  EXPECT_TRUE(feed(a, f3));
  auto late = read_header(f2[1]);
  // Lateness is not an error: the push succeeds and yields no frame, because frame number 1 has
  // already gone out.
  auto r = a.push(*late, f2[1]);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);  // frame 2 is older than what went out: never delivered
}

TEST(DataTrackPacketTest, MalformedPacketsAreRefusedWithAReason) {
  auto good = [] {
    WireFrame f;
    f.payload = bytes(10);
    // The timestamp gives the packet a frame header, which the last two cases below need: one cuts
    // it short, the other moves it to a packet that may not have one.
    f.user_timestamp = 5;
    std::uint16_t seq = 0;
    return packetize(f, 9, 0, seq)[0];
  };
  struct Case {
    const char* name;
    std::function<void(Packet&)> spoil;
    const char* says;
  };
  // The edits rely on the wire layout: byte 0 holds version and flags, bytes 1 and 2 the handle,
  // byte 10 the low part of the packet index, bytes 11 and 12 the packet count. In the last case
  // the count is raised to 2 so that index 1 is valid and the check on frame headers is the one
  // that refuses.
  const std::vector<Case> cases = {
      {"empty", [](Packet& p) { p.clear(); }, "too short"},
      {"short header", [](Packet& p) { p.resize(kHeaderSize - 1); }, "too short"},
      {"version", [](Packet& p) { p[0] |= 0x10; }, "version 1"},
      {"unknown flag", [](Packet& p) { p[0] |= 0x8; }, "unknown data track packet flags"},
      {"handle 0", [](Packet& p) { p[1] = p[2] = 0; }, "handle 0"},
      {"no packets", [](Packet& p) { p[11] = p[12] = 0; }, "frame of 0 packets"},
      {"index past count", [](Packet& p) { p[10] = 1; }, "index 1 outside its frame of 1 packets"},
      {"cut timestamp", [](Packet& p) { p.resize(kHeaderSize + 4); }, "too short for its frame headers"},
      {"headers after the first", [](Packet& p) { p[10] = 1; p[12] = 2; }, "carries frame headers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh packet for each case, so one edit cannot hide behind another.
    Packet p = good();
    c.spoil(p);
    auto h = read_header(p);
    ASSERT_FALSE(h);
    EXPECT_NE(h.error().find(c.says), std::string::npos) << h.error();
  }
}

TEST(DataTrackPacketTest, TheAssemblerKeepsItsLimits) {
  FrameAssembler::Limits limits;
  limits.max_frame_bytes = 30'000;
  limits.max_packets_per_frame = 4;
  FrameAssembler a(limits);
  std::uint16_t seq = 0;
  WireFrame big;
  big.payload = bytes(40'000);
  // Three packets, which is within the limit of four, so the byte limit is what refuses this
  // frame.
  auto packets = packetize(big, 1, 0, seq);
  std::string error;
  for (auto& p : packets) {
    auto r = a.push(*read_header(p), p);
    if (!r) error = r.error();
  }
  EXPECT_NE(error.find("exceeds the limit of 30000 bytes"), std::string::npos) << error;

  WireFrame many;
  many.payload = bytes(5 * (kMaxPacketSize - kHeaderSize));
  auto five = packetize(many, 1, 1, seq);
  // The first packet is enough: its header already announces five packets, so the frame is refused
  // before any more of it is stored.
  auto r = a.push(*read_header(five[0]), five[0]);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("5 packets exceeds the limit of 4"), std::string::npos) << r.error();

  // A frame whose packets disagree on their count is given up.
  WireFrame two;
  two.payload = bytes(20'000);
  auto pair = packetize(two, 1, 2, seq);
  Packet odd = pair[1];
  // Raises the count from 2 to 3. Index 1 is still inside the frame, so read_header accepts the
  // packet and only the assembler, which remembers the count from the first packet, can notice.
  odd[12] = 3;
  ASSERT_TRUE(a.push(*read_header(pair[0]), pair[0]));
  auto changed = a.push(*read_header(odd), odd);
  ASSERT_FALSE(changed);
  EXPECT_NE(changed.error().find("changed its packet count"), std::string::npos);
}

TEST(DataTrackPacketTest, TheServerRewritesOnlyTheHandle) {
  WireFrame f;
  f.payload = bytes(100);
  std::uint16_t seq = 0;
  auto p = packetize(f, 7, 3, seq)[0];
  // 0x1234 has different high and low bytes, so a swapped byte order would show. Handle 0 is
  // refused, in line with read_header, which rejects it too.
  ASSERT_TRUE(rewrite_handle(p, 0x1234));
  auto h = read_header(p);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->handle, 0x1234);
  EXPECT_EQ(h->frame_number, 3u);
  EXPECT_FALSE(rewrite_handle(p, 0));
}

}  // namespace
}  // namespace livekit::data_track
