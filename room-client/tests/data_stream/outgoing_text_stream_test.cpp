/*
 * Builds text and byte streams for small invented rooms and checks the resulting packets. A
 * payload that is short, or compresses well, can ride inside the header packet; otherwise the
 * batch is a header, chunks and a trailer. The form depends on what ReceiverLookup says of the
 * receivers' protocol and capabilities, so the tests vary the Peer values given to room_of. The
 * builders return a whole batch or an error, and header_of and chunk_of open single packets of it.
 */
#include "data_stream/outgoing_text_stream.h"

#include <gtest/gtest.h>

#include "data_stream/deflate_raw.h"
#include "protocol/codec.h"

namespace livekit::data_stream {
namespace {

using livekit_protocol::ClientCapability;
using livekit_protocol::DataPacket;
using livekit_protocol::DataStreamCompression;

struct Peer {
  std::int32_t protocol;
  bool deflate;
};

// The three lookups share one map through a shared_ptr, so the result can be copied and outlive
// this call. An unknown identity gets protocol 0 and no capabilities, which leads to chunks just
// as an old client does.
ReceiverLookup room_of(std::map<std::string, Peer> peers) {
  auto shared = std::make_shared<std::map<std::string, Peer>>(std::move(peers));
  ReceiverLookup r;
  r.client_protocol = [shared](const std::string& id) {
    auto it = shared->find(id);
    return it == shared->end() ? 0 : it->second.protocol;
  };
  r.capabilities = [shared](const std::string& id) {
    auto it = shared->find(id);
    std::vector<ClientCapability> caps;
    if (it != shared->end() && it->second.deflate) caps.push_back(ClientCapability::CapCompressionDeflateRaw);
    return caps;
  };
  r.all_identities = [shared] {
    std::vector<std::string> ids;
    for (auto& [id, p] : *shared) ids.push_back(id);
    return ids;
  };
  return r;
}

// Throws when the packet holds another kind, so a wrong layout fails the test. `p.value` must be
// set, and the reference must not outlive the packet.
const livekit_protocol::DataStreamHeader& header_of(const DataPacket& p) {
  return std::get<DataPacket::StreamHeader>(*p.value).value;
}
const livekit_protocol::DataStreamChunk& chunk_of(const DataPacket& p) {
  return std::get<DataPacket::StreamChunk>(*p.value).value;
}

TextStreamOptions to(std::vector<std::string> dest) {
  TextStreamOptions o;
  o.topic = "t";
  o.destination_identities = std::move(dest);
  return o;
}

TEST(OutgoingTextStream, ShortTextGoesInline) {
  auto b = build_text_stream("hello", to({"bob"}), room_of({{"bob", {2, false}}}), 42);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->packets.size(), 1u);
  const auto& h = header_of(b->packets[0]);
  EXPECT_EQ(h.inline_content, livekit_protocol::Bytes({'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(h.compression, DataStreamCompression::None);
  EXPECT_EQ(h.total_length, 5u);
  EXPECT_EQ(h.mime_type, "text/plain");
  EXPECT_EQ(h.timestamp, 42);
  EXPECT_EQ(h.stream_id.size(), 36u);
  EXPECT_EQ(b->packets[0].destination_identities, std::vector<std::string>{"bob"});
}

TEST(OutgoingTextStream, OldOrUnknownReceiverGetsChunksAllAddressed) {
  // bob's protocol 1 rules out the inline form even though he can inflate; a room that does not
  // know him gives the same three packets.
  for (auto room : {room_of({{"bob", {1, true}}}), room_of({})}) {
    auto b = build_text_stream("hello", to({"bob"}), room, 0);
    ASSERT_TRUE(b);
    ASSERT_EQ(b->packets.size(), 3u);
    EXPECT_FALSE(header_of(b->packets[0]).inline_content);
    EXPECT_EQ(chunk_of(b->packets[1]).chunk_index, 0u);
    EXPECT_TRUE(std::holds_alternative<DataPacket::StreamTrailer>(*b->packets[2].value));
    // A private stream stays private: every part goes only to the header's receivers.
    for (const auto& p : b->packets) EXPECT_EQ(p.destination_identities, std::vector<std::string>{"bob"});
  }
}

TEST(OutgoingTextStream, ChunksEndOnCharacterBoundaries) {
  auto room = room_of({{"old", {1, false}}});
  auto b = build_text_stream(std::string(15001, 'a'), to({"old"}), room, 0);
  // 15001 bytes make a header, a chunk of 15000, a chunk of 1 and the trailer.
  ASSERT_EQ(b->packets.size(), 4u);
  EXPECT_EQ(chunk_of(b->packets[1]).content.size(), 15000u);
  EXPECT_EQ(chunk_of(b->packets[2]).content.size(), 1u);
  EXPECT_EQ(chunk_of(b->packets[2]).chunk_index, 1u);

  // The two-byte character sits at offsets 14999 and 15000, across the chunk limit, so the first
  // chunk stops one byte short and the second begins with 0xC3.
  std::string split = std::string(14999, 'a') + "\xC3\xA9" + "zz";
  b = build_text_stream(split, to({"old"}), room, 0);
  EXPECT_EQ(chunk_of(b->packets[1]).content.size(), 14999u);
  EXPECT_EQ(chunk_of(b->packets[2]).content[0], 0xC3);
}

TEST(OutgoingTextStream, CompressionOnlyWhereEveryReceiverAllowsAndItShortens) {
  auto room = room_of({{"a", {2, true}}, {"b", {2, true}}, {"c", {2, false}}});
  // Deflate does not shorten these twenty mixed characters, so they stay plain although `a` allows
  // compression.
  auto random_looking = build_text_stream("q8Zr!0xKp#2Lm@9Wv$4T", to({"a"}), room, 0);
  EXPECT_EQ(header_of(random_looking->packets[0]).compression, DataStreamCompression::None);

  std::string repeated(100000, 'x');
  auto b = build_text_stream(repeated, to({"a", "b"}), room, 0);
  ASSERT_EQ(b->packets.size(), 1u);
  const auto& h = header_of(b->packets[0]);
  EXPECT_EQ(h.compression, DataStreamCompression::DeflateRaw);
  // The announced length counts the text before compression, not the bytes carried.
  EXPECT_EQ(h.total_length, 100000u);
  RawInflater inflater;
  std::vector<std::uint8_t> out;
  ASSERT_EQ(inflater.feed(*h.inline_content, out, SIZE_MAX), RawInflater::Result::Ok);
  EXPECT_EQ(out.size(), 100000u);

  // A single receiver without the capability, `c`, turns compression off for the whole stream. The
  // temporary batch lives until the end of the statement, so the reference from header_of is still
  // valid when it is read.
  EXPECT_EQ(header_of(build_text_stream(repeated, to({"a", "c"}), room, 0)->packets[0]).compression,
            DataStreamCompression::None);
  TextStreamOptions no = to({"a"});
  no.compression_allowed = false;
  EXPECT_EQ(header_of(build_text_stream(repeated, no, room, 0)->packets[0]).compression, DataStreamCompression::None);
}

TEST(OutgoingTextStream, LongCompressedTextIsChunkedInFullSlices) {
  std::string text;
  std::uint32_t x = 1;
  for (int i = 0; i < 200000; ++i) {
    // A linear congruential generator with a fixed seed: unsigned overflow wraps by definition, so
    // each run builds the same text.
    x = x * 1103515245 + 12345;
    // Sixteen letters carry about four bits per byte, so deflate can roughly halve the text, which
    // still leaves several chunks.
    text.push_back(static_cast<char>('a' + (x >> 16) % 16));
  }
  auto b = build_text_stream(text, to({"a"}), room_of({{"a", {2, true}}}), 0);
  ASSERT_TRUE(b);
  ASSERT_EQ(header_of(b->packets[0]).compression, DataStreamCompression::DeflateRaw);
  ASSERT_GT(b->packets.size(), 3u);
  // The bound leaves out the last chunk, which may be short, and the trailer: with 9 packets, `i`
  // runs from 1 to 6, packet 7 is the last chunk and 8 the trailer.
  for (std::size_t i = 1; i + 2 < b->packets.size(); ++i) EXPECT_EQ(chunk_of(b->packets[i]).content.size(), 15000u);
  EXPECT_TRUE(std::holds_alternative<DataPacket::StreamTrailer>(*b->packets.back().value));
}

TEST(OutgoingTextStream, OversizedHeaderFailsBeforeAnythingIsSent) {
  auto o = to({"a"});
  // This attribute alone puts the header over its limit, however short the text is.
  o.attributes["big"] = std::string(16000, 'v');
  auto b = build_text_stream("x", o, room_of({{"a", {2, false}}}), 0);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "stream header exceeds maximum size");
}

TEST(OutgoingTextStream, EmptyTextAndEmptyRoom) {
  auto inline_empty = build_text_stream("", to({}), room_of({}), 0);
  ASSERT_EQ(inline_empty->packets.size(), 1u);
  // Inline content that is present but empty differs from none at all: it tells the receiver that
  // no chunks follow.
  EXPECT_EQ(header_of(inline_empty->packets[0]).inline_content, livekit_protocol::Bytes{});
  EXPECT_EQ(header_of(inline_empty->packets[0]).total_length, 0u);

  auto chunked_empty = build_text_stream("", to({"old"}), room_of({{"old", {1, false}}}), 0);
  // Header and trailer only: empty text makes no empty chunk.
  ASSERT_EQ(chunked_empty->packets.size(), 2u);

  TextStreamOptions attached = to({});
  attached.attached_stream_ids = {"other"};
  // Attached streams rule out the inline form, so even "hi" becomes header, chunk and trailer.
  EXPECT_EQ(build_text_stream("hi", attached, room_of({}), 0)->packets.size(), 3u);
}

TEST(OutgoingByteStream, BytesGoInFullChunksWithTheirNameAndCompressWhereAllowed) {
  std::vector<std::uint8_t> data(20'000);
  // `i * 31 % 64` stays within 0 to 63, so each byte lies in 0x80 to 0xBF, the range of UTF-8
  // continuation bytes.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0x80 | (i * 31 % 64));
  // Continuation-looking bytes are no reason to cut early: bytes are not characters.
  auto b = build_byte_stream(data, "photo.jpg", to({"old"}), room_of({{"old", {1, false}}}), 0);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->packets.size(), 4u);
  const auto& h = header_of(b->packets[0]);
  EXPECT_EQ(h.mime_type, "application/octet-stream");
  ASSERT_TRUE(h.content_header);
  auto* byte = std::get_if<livekit_protocol::DataStreamHeader::ByteHeader>(&*h.content_header);
  ASSERT_TRUE(byte);
  EXPECT_EQ(byte->value.name, "photo.jpg");
  EXPECT_EQ(chunk_of(b->packets[1]).content.size(), 15000u);
  EXPECT_EQ(chunk_of(b->packets[2]).content.size(), 5000u);

  std::vector<std::uint8_t> zeros(100'000, 0);
  b = build_byte_stream(zeros, "zeros.bin", to({"new"}), room_of({{"new", {2, true}}}), 0);
  ASSERT_TRUE(b);
  // The zeros shrink enough to fit in the header packet, so there is neither chunk nor trailer.
  ASSERT_EQ(b->packets.size(), 1u);
  EXPECT_EQ(header_of(b->packets[0]).compression, DataStreamCompression::DeflateRaw);
  RawInflater inflater;
  std::vector<std::uint8_t> back;
  ASSERT_EQ(inflater.feed(*header_of(b->packets[0]).inline_content, back, SIZE_MAX), RawInflater::Result::Ok);
  EXPECT_TRUE(inflater.finished());
  EXPECT_EQ(back, zeros);
}

TEST(OutgoingByteStream, NamesThatCouldBePathsAreRefused) {
  std::vector<std::uint8_t> data{1, 2, 3};
  // Both kinds of slash are refused, and so is ".." alone; the last check shows that dots within a
  // name are accepted.
  for (const char* bad : {"../x", "a/b", "a\\b", "..", "/etc/passwd"}) {
    auto b = build_byte_stream(data, bad, to({}), room_of({}), 0);
    ASSERT_FALSE(b) << bad;
    EXPECT_EQ(b.error().kind(), DataStreamError::Kind::InvalidFileName) << bad;
  }
  EXPECT_TRUE(build_byte_stream(data, "report.final.pdf", to({}), room_of({}), 0));
}

}  // namespace
}  // namespace livekit::data_stream
