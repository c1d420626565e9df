// The H.26x packet buffer on packets of real streams (libx264, libx265 through the library's
// packetizer and depacketizer): in order, reordered, duplicated, with losses, and hostile input.
#include <gtest/gtest.h>

#include <rtc_base/third_party/base64/base64.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "rtp_packetizing.h"
#include "video_coding/h26x_packet_buffer.h"
#include "video_test_support.h"

namespace {

using namespace video_test;
using webrtc::H26xPacketBuffer;

// Feeds H26xPacketBuffer with packets cut from encoded streams and with packets built by hand, and
// checks which pictures come out. The stream tests move packets from packetize into insert_packet
// and pass the results to Assembled, which starts a new picture at each packet marked first in its
// frame. Then probe has ffprobe decode the joined pictures and report their size and number.
// RealStreams runs its tests for H.264 and for H.265. The table of key-frame requests outlives the
// single buffer, so its test first brings it to a known state.
struct Assembled {
  std::vector<Bytes> pictures;  // payloads of each assembled picture, concatenated
  std::vector<bool> keys;
  std::vector<std::pair<int, int>> sizes;
  int key_frame_requests = 0;
  bool all_playout_zero = true;

  void take(webrtc::H26xInsertResult result) {
    // The flag counts as 0 or 1, so the sum is the number of inserts that asked for a key frame.
    key_frame_requests += result.key_frame_needed;
    for (auto& packet : result.packets) {
      const auto& h = packet->video_header;
      if (h.is_first_packet_in_frame) {
        pictures.emplace_back();
        keys.push_back(h.frame_type == webrtc::VideoFrameType::kVideoFrameKey);
        sizes.emplace_back(h.width, h.height);
      }
      // A continuation with no picture begun has nowhere to go, and back() on an empty vector is
      // undefined. The assertion leaves only take(), while the calling test runs on with the
      // failure recorded.
      ASSERT_FALSE(pictures.empty());
      pictures.back().insert(pictures.back().end(), packet->video_payload.cdata(),
                             packet->video_payload.cdata() + packet->video_payload.size());
      // Once one packet has another delay the flag stays false, so a single check at the end
      // covers the whole stream.
      all_playout_zero &= h.playout_delay.min_ms == 0 && h.playout_delay.max_ms == 0;
    }
  }
};

// Decodes the assembled pictures with ffmpeg; returns "frames,width,height".
std::string probe(H26x codec, const std::vector<Bytes>& pictures) {
  TempDir dir;
  const auto file = dir / "assembled.bin";
  {
    // The inner scope closes the file, and so flushes it, before ffprobe opens it.
    std::ofstream out(file, std::ios::binary);
    for (const auto& p : pictures) out.write(reinterpret_cast<const char*>(p.data()), std::streamsize(p.size()));
  }
  const auto result = dir / "probe.txt";
  // The format is forced because a raw stream in a .bin file does not name its codec. With
  // -count_frames the pictures are really decoded, and the line comes out as width, height, count,
  // such as "320,240,30".
  run(std::string("ffprobe -v error -f ") + (codec == H26x::kH264 ? "h264" : "hevc") +
      " -count_frames -select_streams v -show_entries stream=nb_read_frames,width,height -of csv=p=0 " +
      file.string() + " > " + result.string());
  auto text = read_file(result);
  std::string s(text.begin(), text.end());
  s.erase(std::remove(s.begin(), s.end(), '\n'), s.end());
  return s;
}

class RealStreams : public ::testing::TestWithParam<H26x> {
 protected:
  // Both streams are encoded at the first call, whichever codec is asked for, and are then shared
  // by the tests of this process. They are const: packetize must work from them without changing
  // them.
  static const std::vector<AccessUnit>& stream(H26x codec) {
    static const auto h264 = make_h26x_stream(H26x::kH264, 320, 240, 30, 10);
    static const auto h265 = make_h26x_stream(H26x::kH265, 320, 240, 30, 10);
    return codec == H26x::kH264 ? h264 : h265;
  }
};

TEST_P(RealStreams, InOrderEveryPictureIsRebuiltAndDecodes) {
  const auto codec = GetParam();
  ASSERT_EQ(stream(codec).size(), 30u);
  auto packets = packetize(codec, stream(codec), 65500, 300);  // small packets: fragments, and a wrap
  // Numbers 65500 to 65535 cover 36 packets, so with more than 60 the sequence number surely
  // passes through 0. It also means more than two packets per picture on average.
  ASSERT_GT(packets.packets(), 60u);
  H26xPacketBuffer buffer(true);
  Assembled out;
  for (auto& picture : packets.pictures)
    for (auto& packet : picture) out.take(buffer.insert_packet(std::move(packet)));
  ASSERT_EQ(out.pictures.size(), 30u);
  // Pictures 0, 10 and 20 are the key frames.
  for (size_t i = 0; i < 30; ++i) EXPECT_EQ(out.keys[i], i % 10 == 0) << i;
  EXPECT_EQ(out.sizes[0], std::make_pair(320, 240));
  EXPECT_TRUE(out.all_playout_zero);
  EXPECT_EQ(out.key_frame_requests, 0);
  // Packets handed out with a finished picture must free their slots, or the buffer would fill up
  // over time.
  EXPECT_EQ(buffer.buffered_packets(), 0u);
  EXPECT_EQ(probe(codec, out.pictures), "320,240,30");
}

TEST_P(RealStreams, ReorderedAndDuplicatedPacketsGiveTheSamePictures) {
  const auto codec = GetParam();
  auto packets = packetize(codec, stream(codec), 100, 300);
  std::vector<std::unique_ptr<video_test::ReceivedPacket>> flat;
  for (auto& picture : packets.pictures)
    for (auto& packet : picture) flat.push_back(std::move(packet));
  // Shuffle within windows of 12 packets, and send every packet twice.
  std::mt19937 rng(7);
  // No packet moves more than 11 places. The min() cuts the last window short when the count is
  // not a multiple of 12.
  for (size_t i = 0; i < flat.size(); i += 12)
    std::shuffle(flat.begin() + i, flat.begin() + std::min(flat.size(), i + 12), rng);
  H26xPacketBuffer buffer(true);
  Assembled out;
  for (auto& packet : flat) {
    // The copy comes first, because the insert below moves the original away.
    auto twin = copy_packet(*packet);
    out.take(buffer.insert_packet(std::move(packet)));
    // The twin follows right behind its original, which either still waits in its slot or has just
    // gone out with its picture. In both cases nothing may be delivered again.
    EXPECT_TRUE(buffer.insert_packet(std::move(twin)).packets.empty());
  }
  // The stream starts over at each key frame: every picture from the first key frame on is there.
  EXPECT_EQ(out.pictures.size(), 30u);
  EXPECT_EQ(probe(codec, out.pictures), "320,240,30");
}

INSTANTIATE_TEST_SUITE_P(Codecs, RealStreams, ::testing::Values(H26x::kH264, H26x::kH265),
                         [](const auto& info) { return info.param == H26x::kH264 ? "H264" : "H265"; });

TEST(H26xPacketBuffer, LossHoldsPicturesBackAndAsksForAKeyFrameOnce) {
  video_test::LogCapture log(rtc::LS_WARNING);
  // A key frame every 60 pictures puts them at 0 and 60, so a loss at 5 has one later point to
  // recover from.
  const auto units = make_h26x_stream(H26x::kH264, 160, 96, 90, 60);
  ASSERT_EQ(units.size(), 90u);
  auto packets = packetize(H26x::kH264, units, 1000);
  H26xPacketBuffer buffer(true);
  Assembled out;
  // Read before clear() destroys the packets. The numbers of the later packets are already set, so
  // the gap stays in the sequence.
  const uint16_t lost = packets.pictures[5].front()->seq_num;
  packets.pictures[5].clear();  // one whole delta picture never comes
  for (auto& picture : packets.pictures)
    for (auto& packet : picture) out.take(buffer.insert_packet(std::move(packet)));
  // Pictures 0..4, then nothing until the key frame at 60, then 60..89.
  EXPECT_EQ(out.pictures.size(), 5u + 30u);
  // Pictures 6 to 59 all arrive after the gap and are held back, yet they lead to a single
  // request.
  EXPECT_EQ(out.key_frame_requests, 1);
  EXPECT_EQ(log.count("Zorv: packet " + std::to_string(lost) + " did not come"), 1);
  EXPECT_EQ(probe(H26x::kH264, out.pictures), "160,96,35");
}

TEST(H26xPacketBuffer, SlotReplacementByTimestamp) {
  H26xPacketBuffer buffer(true);
  auto make = [](uint16_t seq, uint32_t ts) {
    auto p = std::make_unique<video_test::ReceivedPacket>();
    p->seq_num = seq;
    p->timestamp = ts;
    p->video_header.codec = webrtc::kVideoCodecH264;
    p->video_header.video_type_header = webrtc::RTPVideoHeaderH264{};
    p->video_payload = rtc::CopyOnWriteBuffer(4);
    return p;
  };
  buffer.insert_packet(make(10, 5000));
  EXPECT_EQ(buffer.buffered_packets(), 1u);
  // Number 2058 falls in the same slot as 10, so the timestamp has to decide which of the two
  // packets stays.
  buffer.insert_packet(make(10 + 2048, 4000));  // older: dropped
  buffer.insert_packet(make(10, 5000));         // duplicate: dropped
  EXPECT_EQ(buffer.buffered_packets(), 1u);
  buffer.insert_packet(make(10 + 2048, 6000));  // newer: replaces
  EXPECT_EQ(buffer.buffered_packets(), 1u);
}

TEST(H26xPacketBuffer, OutOfBandParameterSetsArePrepended) {
  const auto units = make_h26x_stream(H26x::kH264, 160, 96, 3, 3);
  ASSERT_EQ(units.size(), 3u);
  // Take SPS and PPS out of the key frame and hand them over as sprop-parameter-sets.
  Bytes sps, pps;
  AccessUnit bare{{}, true};
  for (const auto& nalu : nal_units(units[0].data)) {
    // The low five bits of an H.264 unit's first byte are its type: 0x67 gives 7 (SPS), 0x68 gives
    // 8 (PPS), 0x65 gives 5 (IDR slice).
    const int type = nalu[0] & 0x1f;
    if (type == 7) sps = nalu;
    else if (type == 8) pps = nalu;
    else if (type == 5) {  // delimiters and SEI left out: the IDR slice leads the picture
      // The units come without start codes, since their first byte is read as the header above, so
      // one is put back before each slice.
      static const uint8_t kStart[] = {0, 0, 0, 1};
      bare.data.insert(bare.data.end(), kStart, kStart + 4);
      bare.data.insert(bare.data.end(), nalu.begin(), nalu.end());
    }
  }
  ASSERT_FALSE(sps.empty());
  ASSERT_FALSE(pps.empty());
  // The SDP form is the bare SPS and PPS in base64, joined by a comma, without start codes.
  const std::string sprop = rtc::Base64::Encode(std::string(sps.begin(), sps.end())) + "," +
                            rtc::Base64::Encode(std::string(pps.begin(), pps.end()));
  std::vector<AccessUnit> stream = {bare, units[1], units[2]};
  {
    video_test::LogCapture log(rtc::LS_INFO);
    H26xPacketBuffer buffer(true);
    // Must come before the first packet, because the key frame that needs these sets leads the
    // stream.
    buffer.set_sprop_parameter_sets(sprop);
    EXPECT_EQ(log.count("Inserted SPS id 0 and PPS id 0 (referencing SPS 0)"), 1);
    auto packets = packetize(H26x::kH264, stream, 1);
    Assembled out;
    for (auto& picture : packets.pictures)
      for (auto& packet : picture) out.take(buffer.insert_packet(std::move(packet)));
    ASSERT_EQ(out.pictures.size(), 3u);
    EXPECT_TRUE(out.keys[0]);
    // The stream no longer carries an SPS, so this size can only come from the set handed over.
    EXPECT_EQ(out.sizes[0], std::make_pair(160, 96));
    // ffprobe sees nothing but the payloads, so it can decode them only if the SPS and PPS were
    // written in front of the IDR slice.
    EXPECT_EQ(probe(H26x::kH264, out.pictures), "160,96,3");
  }
  {
    video_test::LogCapture log(rtc::LS_WARNING);
    H26xPacketBuffer strict(false);
    strict.set_sprop_parameter_sets(sprop);
    EXPECT_EQ(log.count("Ignore sprop parameter sets because IDR only keyframe is not allowed."), 1);
    auto packets = packetize(H26x::kH264, stream, 1);
    Assembled out;
    for (auto& picture : packets.pictures)
      for (auto& packet : picture) out.take(strict.insert_packet(std::move(packet)));
    EXPECT_TRUE(out.pictures.empty());  // an IDR without SPS starts nothing
  }
}

TEST(H26xPacketBuffer, StapAWithAnOverlongLastUnitKeepsTheEarlierUnits) {
  H26xPacketBuffer buffer(false);
  auto p = std::make_unique<video_test::ReceivedPacket>();
  p->seq_num = 1;
  p->timestamp = 3000;
  // The marker ends the picture, so this one packet is complete and comes out of the same insert.
  p->marker_bit = true;
  p->video_header.codec = webrtc::kVideoCodecH264;
  webrtc::RTPVideoHeaderH264 h{};
  h.packetization_type = webrtc::kH264StapA;
  // Each record is type, SPS id, PPS id, with -1 for an id that does not apply.
  h.nalus[0] = {7, 0, -1};
  h.nalus[1] = {8, 0, 0};
  h.nalus_length = 2;
  p->video_header.video_type_header = h;
  // After the 0x18 header each unit has a two-byte length. The first says 2 and covers 67 42; the
  // second says 9 with only 68 ce left, so that unit is dropped.
  const uint8_t payload[] = {0x18, 0x00, 0x02, 0x67, 0x42, 0x00, 0x09, 0x68, 0xce};
  p->video_payload = rtc::CopyOnWriteBuffer(payload, sizeof payload);
  auto result = buffer.insert_packet(std::move(p));
  ASSERT_EQ(result.packets.size(), 1u);
  const auto& out = result.packets[0]->video_payload;
  EXPECT_EQ(Bytes(out.cdata(), out.cdata() + out.size()), (Bytes{0, 0, 0, 1, 0x67, 0x42}));
}

TEST(H26xPacketBuffer, KeyFrameRequestTableIsBounded) {
  // The table is process-wide: first bring it to a known state, holding only the sentinel.
  static int keys[300];
  int* sentinel = &keys[0];
  webrtc::h26x_key_frame_request_allowed(sentinel);
  int next = 1;
  // A refusal means the sentinel is still remembered. Once it is allowed again the table has just
  // been emptied, and it is the only entry.
  while (!webrtc::h26x_key_frame_request_allowed(sentinel)) {
    ASSERT_LT(next, 100);
    webrtc::h26x_key_frame_request_allowed(&keys[next++]);
  }
  // Sentinel alone; 63 more buffers fill it to 64 entries, still kept.
  for (int i = 0; i < 63; ++i) EXPECT_TRUE(webrtc::h26x_key_frame_request_allowed(&keys[next++]));
  EXPECT_FALSE(webrtc::h26x_key_frame_request_allowed(sentinel));  // within two seconds
  EXPECT_TRUE(webrtc::h26x_key_frame_request_allowed(&keys[next++]));  // the 65th entry
  EXPECT_TRUE(webrtc::h26x_key_frame_request_allowed(sentinel));   // more than 64: emptied first
  // The emptying came before the sentinel was entered again, so it is remembered once more.
  EXPECT_FALSE(webrtc::h26x_key_frame_request_allowed(sentinel));
}

// Hostile packets: random NAL records, packetization types, payloads, sequence jumps and
// duplicates. Nothing crashes and the buffer never holds more than its slots.
TEST(H26xPacketBuffer, HostilePacketsKeepTheBound) {
  std::mt19937 rng(1234);
  for (bool idr_only : {true, false}) {
    H26xPacketBuffer buffer(idr_only);
    uint16_t seq = 0;
    for (int i = 0; i < 60000; ++i) {
      auto p = std::make_unique<video_test::ReceivedPacket>();
      // One packet in 16 jumps anywhere in the number range; the others step by -1, 0 or +1, which
      // gives reordering, duplicates and plain progress.
      const int jump = rng() % 16 == 0 ? int(rng() % 65536) : int(rng() % 3) - 1;
      seq = static_cast<uint16_t>(seq + jump);
      p->seq_num = seq;
      // Integer division gives three packets in a row one timestamp: 0 to 2 get 0, 3 to 5 get
      // 3000. A quarter get a random one instead.
      p->timestamp = rng() % 4 == 0 ? uint32_t(rng()) : uint32_t(i / 3 * 3000);
      p->marker_bit = rng() % 3 == 0;
      const bool h265 = rng() % 3 == 0;
      p->video_header.codec = h265 ? webrtc::kVideoCodecH265 : webrtc::kVideoCodecH264;
      p->video_header.width = uint16_t(rng());
      p->video_header.height = uint16_t(rng());
      if (!h265) {
        webrtc::RTPVideoHeaderH264 h{};
        h.packetization_type = static_cast<webrtc::H264PacketizationTypes>(rng() % 4);
        h.nalus_length = rng() % 14;  // may claim more records than fit
        for (auto& n : h.nalus) n = {uint8_t(rng() % 32), int(rng() % 4) - 1, int(rng() % 4) - 1};
        p->video_header.video_type_header = h;
      } else {
        p->video_header.video_type_header = webrtc::RTPVideoHeaderH265{};
      }
      // Lengths run from 0 to 39, so empty payloads occur too.
      Bytes payload(rng() % 40);
      for (auto& b : payload) b = uint8_t(rng() % 5 == 0 ? 0 : rng());
      // Now and then the payload already begins with a start code, as a unit in byte-stream form
      // would.
      if (rng() % 4 == 0 && payload.size() > 4) payload[0] = payload[1] = payload[2] = 0, payload[3] = 1;
      p->video_payload = rtc::CopyOnWriteBuffer(payload.data(), payload.size());
      auto result = buffer.insert_packet(std::move(p));
      // Padding uses up a sequence number without bringing a packet, here the one after the
      // current packet.
      if (rng() % 50 == 0) buffer.insert_padding(uint16_t(seq + 1));
      ASSERT_LE(buffer.buffered_packets(), size_t(H26xPacketBuffer::kBufferSize));
      for (const auto& out : result.packets) ASSERT_NE(out, nullptr);
    }
  }
}

}  // namespace
