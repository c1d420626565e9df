/*
 * Checks the metadata trailer that travels with each video frame, first as plain bytes and then
 * through the transformers that add and remove it. On the sending side, metadata stored under a
 * capture time is matched to the frame with that capture time and attached to its payload. On the
 * receiving side the trailer is stripped and its metadata is filed under the frame's RTP timestamp
 * until a lookup takes it. AV1 frames carry the trailer in a metadata unit inside the frame, other
 * frames at the end. Timing observers get two records for each frame in both directions.
 */
#include <gtest/gtest.h>

#include "cryptor_harness.h"
#include "protection/packet_trailer_format.h"
#include "protection/packet_trailer_handler.h"

namespace {

using namespace protection_test;
using livekit_ffi::BuildTrailerPayload;
using livekit_ffi::parse_trailer;
namespace timing = webrtc_bridge::packet_trailer;

const Bytes kAbc{'a', 'b', 'c'};

TEST(PacketTrailer, WorkedExamplesByteForByte) {
  // Tags, lengths and values are stored inverted: fc is tag 3, the next fc is length 3, and 9e 9d
  // 9c is "abc". The byte f5 inverts to 10, the size of the whole trailer including itself and the
  // four closing bytes. A zero timestamp and frame id get no record.
  EXPECT_EQ(ToHex(BuildTrailerPayload(0, 0, kAbc)), "fcfc9e9d9cf54c4b5453");
  // The records take 10 bytes for the timestamp, 6 for the frame id and 5 for the user data; with
  // the 5 closing bytes that makes 26, which inverts to e5.
  EXPECT_EQ(ToHex(BuildTrailerPayload(1, 2, kAbc)),
            "fef7fffffffffffffffefdfbfffffffdfcfc9e9d9ce54c4b5453");
  auto metadata = parse_trailer(FromHex("FE F7 FF FF FF FF FF FF FF FE FD FB FF FF FF FD FC FC 9E 9D 9C E5 4C 4B 54 53"));
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->user_timestamp, 1u);
  EXPECT_EQ(metadata->frame_id, 2u);
  EXPECT_EQ(metadata->user_data, kAbc);
}

// One input to the builder and the trailer size expected from it; user_kept is false when the user
// data is dropped, or when there was none.
struct BudgetCase {
  uint64_t ts;
  uint32_t id;
  size_t user_bytes;
  size_t trailer_size;
  bool user_kept;
};

TEST(PacketTrailer, UserDataBudget) {
  // The total must fit in one length byte, so 255 is the limit. With both numbers set, 10 + 6 + 2
  // + 232 + 5 = 255 just fits; one more user byte drops the user data whole, not cut short,
  // leaving 10 + 6 + 5 = 21. With neither number set, nothing remains and the trailer is empty.
  const BudgetCase cases[] = {
      {7, 9, 232, 255, true}, {7, 9, 233, 21, false}, {0, 0, 248, 255, true},
      {0, 0, 249, 0, false},  {7, 0, 238, 255, true}, {0, 9, 242, 255, true},
      {0, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    const auto trailer = BuildTrailerPayload(c.ts, c.id, Bytes(c.user_bytes, 0x42));
    EXPECT_EQ(trailer.size(), c.trailer_size) << c.user_bytes;
    // An empty trailer means there was nothing to send, so there is nothing to parse back.
    if (trailer.empty()) continue;
    auto parsed = parse_trailer(trailer);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->user_data.size(), c.user_kept ? c.user_bytes : 0u);
    // A zero that was left out of the trailer reads back as zero, so the omission loses nothing.
    EXPECT_EQ(parsed->user_timestamp, c.ts);
    EXPECT_EQ(parsed->frame_id, c.id);
  }
}

TEST(PacketTrailer, ParseRejectsAndSkips) {
  // fa inverts to 5, which matches the size, but a trailer without records is still refused.
  EXPECT_FALSE(parse_trailer(FromHex("fa 4c4b5453")));        // length and magic only
  // f9 inverts to 6, again the true size, but one byte cannot hold both a tag and a length.
  EXPECT_FALSE(parse_trailer(FromHex("00 f9 4c4b5453")));     // one byte before them
  // f4 inverts to 11 while the trailer has 10 bytes.
  EXPECT_FALSE(parse_trailer(FromHex("fcfc9e9d9cf44c4b5453")));  // length byte disagrees
  // A foreign tag (1 inverted is FE; 0x01 here means tag 0xFE) before a timestamp is skipped.
  auto m = parse_trailer(FromHex("01 fd 1122 fe f7 ffffffffffffff fe ec 4c4b5453"));
  // The foreign record takes 4 bytes and the timestamp 10; with the 5 closing bytes that is 19,
  // which inverts to ec. The parser steps over the unknown tag by its length, so newer senders can
  // add records.
  ASSERT_TRUE(m);
  EXPECT_EQ(m->user_timestamp, 1u);
  // A timestamp record of the wrong length is skipped: nothing recognised.
  EXPECT_FALSE(parse_trailer(FromHex("fe fb ffffffff f5 4c4b5453")));
}

TEST(PacketTrailer, StripOnlyWhatParses) {
  const Bytes body = {1, 2, 3, 4, 5};
  Bytes framed = body;
  for (uint8_t b : BuildTrailerPayload(0, 0, kAbc)) framed.push_back(b);
  // The second argument selects the AV1 layout; false looks for the trailer at the end of the
  // frame.
  auto stripped = livekit_ffi::StripTrailer(framed, false);
  ASSERT_TRUE(stripped);
  EXPECT_EQ(stripped->payload, body);
  // A length byte claiming more than the frame, or fewer than 5: passed on whole.
  EXPECT_FALSE(livekit_ffi::StripTrailer(FromHex("00 e0 4c4b5453"), false));
  // fd inverts to 2, less than the 5 bytes that the length byte and the closing bytes take by
  // themselves.
  EXPECT_FALSE(livekit_ffi::StripTrailer(FromHex("00 fd 4c4b5453"), false));
  // The closing bytes alone leave no room for a length byte in front of them.
  EXPECT_FALSE(livekit_ffi::StripTrailer(FromHex("4c4b5453"), false));
}

TEST(PacketTrailer, Av1MetadataUnitRoundTrip) {
  // Temporal delimiter, sequence header, frame.
  const Bytes td = FromHex("12 00");
  const Bytes seq = FromHex("0a 0b 00000000 24c4ffdf 00 2001");
  const Bytes frame = FromHex("32 05 1122334455");
  Bytes au;
  for (const Bytes* p : {&td, &seq, &frame}) au.insert(au.end(), p->begin(), p->end());
  const Bytes trailer = BuildTrailerPayload(1, 2, kAbc);
  // The unit goes right after the sequence header and before the frame data. Its size byte counts
  // the type byte and the 26 trailer bytes, 27 or 1b.
  const Bytes with = livekit_ffi::AttachTrailer(au, trailer, true);
  Bytes expected = td;
  expected.insert(expected.end(), seq.begin(), seq.end());
  for (uint8_t b : FromHex("2a 1b 1f")) expected.push_back(b);  // header, size 27, type 31
  expected.insert(expected.end(), trailer.begin(), trailer.end());
  expected.insert(expected.end(), frame.begin(), frame.end());
  EXPECT_EQ(ToHex(with), ToHex(expected));
  auto stripped = livekit_ffi::StripTrailer(with, true);
  ASSERT_TRUE(stripped);
  EXPECT_EQ(stripped->payload, au);
  EXPECT_EQ(stripped->metadata.frame_id, 2u);

  // No sequence header in the leading run, an unwalkable unit, an empty unit: at offset 0.
  EXPECT_EQ(livekit_ffi::InsertAv1TrailerUnit(frame, trailer)[0], 0x2A);
  EXPECT_EQ(livekit_ffi::InsertAv1TrailerUnit(FromHex("0a ff"), trailer)[0], 0x2A);
  const Bytes alone = livekit_ffi::InsertAv1TrailerUnit({}, trailer);
  // The 3 extra bytes are the unit header, a one-byte size and the type.
  EXPECT_EQ(alone.size(), 3 + trailer.size());
  // A large trailer needs a two-byte size.
  const Bytes big = BuildTrailerPayload(0, 0, Bytes(200, 7));
  const Bytes with_big = livekit_ffi::InsertAv1TrailerUnit(au, big);
  // The unit starts at 15, after the 2-byte delimiter and the 13-byte sequence header. The trailer
  // is 2 + 200 + 5 = 207 bytes, so the size is 208; at seven bits per byte, low bits first, that
  // is d0 01.
  EXPECT_EQ(ToHex(Bytes(with_big.begin() + 15, with_big.begin() + 18)), "2ad001");
  EXPECT_EQ(livekit_ffi::StripTrailer(with_big, true)->payload, au);
}

// A send and a receive transformer with sinks.
struct TrailerPair {
  rtc::scoped_refptr<livekit_ffi::PacketTrailerTransformer> send =
      rtc::make_ref_counted<livekit_ffi::PacketTrailerTransformer>(livekit_ffi::TrailerDirection::kSend);
  rtc::scoped_refptr<livekit_ffi::PacketTrailerTransformer> receive =
      rtc::make_ref_counted<livekit_ffi::PacketTrailerTransformer>(livekit_ffi::TrailerDirection::kReceive);
  rtc::scoped_refptr<CollectingSink> send_sink = rtc::make_ref_counted<CollectingSink>();
  rtc::scoped_refptr<CollectingSink> receive_sink = rtc::make_ref_counted<CollectingSink>();
  TrailerPair() {
    // The sinks are registered before any frame goes in, since they are where the tests pick up
    // the transformed frames.
    send->RegisterTransformedFrameCallback(send_sink);
    receive->RegisterTransformedFrameCallback(receive_sink);
  }
  // Pushes one frame through the receiving transformer and returns the payload that comes out. The
  // RTP timestamp and SSRC decide where its metadata is filed, and the mime type how the trailer
  // is looked for.
  Bytes Receive(Bytes data, uint32_t ts, uint32_t ssrc = 1111, std::string mime = "video/VP8") {
    receive->Transform(std::make_unique<FakeVideoFrame>(std::move(data), Dir::kReceiver, mime, false, ssrc, ts));
    return DataOf(*receive_sink->Next());
  }
};

// Serves as observer for both directions and keeps the records in arrival order, so tests can
// check stages by position. The wrappers share ownership, which lets a test read the log
// afterwards.
class PublishLog : public timing::VideoPublishTimingObserver, public timing::VideoSubscribeTimingObserver {
 public:
  void on_publish_timing(timing::VideoTimingRecord r) override { records.push_back(r); }
  void on_subscribe_timing(timing::VideoTimingRecord r) override { records.push_back(r); }
  std::vector<timing::VideoTimingRecord> records;
};

TEST(PacketTrailerTransformer, SendAppendsStoredMetadataAndReportsStages) {
  TrailerPair pair;
  livekit_ffi::PacketTrailerHandler handler({}, pair.send, nullptr, nullptr);
  auto log = std::make_shared<PublishLog>();
  handler.set_publish_timing_observer(
      std::make_unique<timing::ffi::VideoPublishTimingObserverWrapper>(timing::ffi::VideoPublishTimingObserverWrapper{log}));
  // Both times are cut to whole milliseconds: 5'000'700 here and 5'000'123 on the frame below both
  // give 5'000'000, so the frame finds this metadata.
  handler.store_frame_metadata(5'000'700, 1, 2, kAbc);  // kept under 5'000'000
  pair.send->Transform(std::make_unique<FakeVideoFrame>(Bytes{9, 9}, Dir::kSender, "video/VP8", true, 1111, 90,
                                                        int64_t{5'000'123}));
  auto out = DataOf(*pair.send_sink->Next());
  EXPECT_EQ(ToHex(out), "0909" + ToHex(BuildTrailerPayload(1, 2, kAbc)));
  ASSERT_EQ(log->records.size(), 2u);
  EXPECT_EQ(log->records[0].stage, 1u);
  EXPECT_EQ(log->records[1].stage, 2u);
  EXPECT_EQ(log->records[1].user_timestamp, 1u);
  EXPECT_EQ(log->records[1].frame_id, 2u);

  // Disabled: no trailer, still timed. Without a capture time: no metadata.
  handler.set_enabled(false);
  pair.send->Transform(std::make_unique<FakeVideoFrame>(Bytes{9}, Dir::kSender, "video/VP8", true, 1111, 90,
                                                        int64_t{5'000'123}));
  EXPECT_EQ(DataOf(*pair.send_sink->Next()), Bytes{9});
  // Two more records: switching the trailer off does not switch off the timing.
  EXPECT_EQ(log->records.size(), 4u);
  handler.set_enabled(true);
  pair.send->Transform(std::make_unique<FakeVideoFrame>(Bytes{9}, Dir::kSender, "video/VP8"));
  EXPECT_EQ(DataOf(*pair.send_sink->Next()), Bytes{9});
  handler.clear_publish_timing_observer();
  handler.notify_publish_timing(0, 1, 2);
  // Three frames at two stages each make 6; the notification sent after the observer was cleared
  // adds none.
  EXPECT_EQ(log->records.size(), 6u);
}

TEST(PacketTrailerTransformer, ReceiveTableKeepsTheLast300) {
  TrailerPair pair;
  livekit_ffi::PacketTrailerHandler handler({}, pair.receive, nullptr, nullptr);
  // Frame i has RTP timestamp i, user timestamp 100 + i and frame id i + 1. The 301st frame pushes
  // out the oldest entry, the one for RTP timestamp 0.
  for (uint32_t i = 0; i < 301; ++i) {
    EXPECT_EQ(pair.Receive(livekit_ffi::AttachTrailer(Bytes{7}, BuildTrailerPayload(100 + i, i + 1, {}), false), i),
              Bytes{7});
  }
  EXPECT_EQ(pair.receive->received_metadata_count(), 300u);
  EXPECT_EQ(handler.lookup_frame_metadata(0), -1);
  EXPECT_EQ(handler.lookup_frame_metadata(1), 101);
  // The frame id is a side result of the last successful lookup; the failed lookup below leaves it
  // at 2.
  EXPECT_EQ(handler.last_frame_id(), 2u);
  EXPECT_EQ(handler.lookup_frame_metadata(1), -1);  // taken
  EXPECT_EQ(handler.last_frame_id(), 2u);
}

TEST(PacketTrailerTransformer, NewSsrcPurgesTheOldStream) {
  TrailerPair pair;
  livekit_ffi::PacketTrailerHandler handler({}, pair.receive, nullptr, nullptr);
  pair.Receive(livekit_ffi::AttachTrailer(Bytes{1}, BuildTrailerPayload(0, 5, {}), false), 10, 0xA);
  pair.Receive(livekit_ffi::AttachTrailer(Bytes{1}, BuildTrailerPayload(0, 6, {}), false), 20, 0xA);
  // The first frame from SSRC 0xB discards both entries left by 0xA, so only this one remains.
  pair.Receive(livekit_ffi::AttachTrailer(Bytes{1}, BuildTrailerPayload(0, 7, kAbc), false), 30, 0xB);
  EXPECT_EQ(pair.receive->received_metadata_count(), 1u);
  // A miss returns -1, which keeps it apart from a frame found without a user timestamp.
  EXPECT_EQ(handler.lookup_frame_metadata(30), 0);  // user timestamp 0, but found
  EXPECT_EQ(handler.last_frame_id(), 7u);
  EXPECT_EQ(handler.last_user_data(), kAbc);
}

TEST(PacketTrailerTransformer, DisabledReceiverLeavesTrailers) {
  TrailerPair pair;
  livekit_ffi::PacketTrailerHandler handler({}, pair.receive, nullptr, nullptr);
  handler.set_enabled(false);
  const Bytes framed = livekit_ffi::AttachTrailer(Bytes{1}, BuildTrailerPayload(3, 4, {}), false);
  // The frame comes out with its trailer still on, and no metadata is filed for it.
  EXPECT_EQ(pair.Receive(framed, 10), framed);
  EXPECT_EQ(handler.lookup_frame_metadata(10), -1);
}

TEST(PacketTrailerTransformer, SubscribeStagesAndAv1) {
  TrailerPair pair;
  livekit_ffi::PacketTrailerHandler handler({}, pair.receive, nullptr, nullptr);
  auto log = std::make_shared<PublishLog>();
  handler.set_subscribe_timing_observer(std::make_unique<timing::ffi::VideoSubscribeTimingObserverWrapper>(
      timing::ffi::VideoSubscribeTimingObserverWrapper{log}));
  const Bytes au = FromHex("12 00 0a 02 0000 32 02 1122");
  const Bytes framed = livekit_ffi::AttachTrailer(au, BuildTrailerPayload(77, 8, {}), true);
  // The trailer sits between the sequence header and the frame data here, so it is found only if
  // the frame is handled as AV1.
  EXPECT_EQ(pair.Receive(framed, 10, 1111, "video/AV1"), au);
  ASSERT_EQ(log->records.size(), 2u);
  EXPECT_EQ(log->records[0].stage, 0u);
  // The first record already carries the user timestamp, so the trailer has been read by the time
  // that stage is reported.
  EXPECT_EQ(log->records[0].user_timestamp, 77u);
  EXPECT_EQ(log->records[1].stage, 1u);
  EXPECT_EQ(handler.lookup_frame_metadata(10), 77);
}

}  // namespace
