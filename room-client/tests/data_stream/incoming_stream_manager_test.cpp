/*
 * Hands headers, chunks and trailers to an IncomingStreamManager and checks both the events it
 * returns and what the stream's reader yields. A header opens a stream and brings its reader;
 * later parts find the stream by id, and the content is read once they have all been handled.
 * Failure cases check that the error reaches the reader and that the manager forgets the stream.
 * The last test runs the manager as a task fed through channels.
 */
#include "data_stream/incoming_stream_manager.h"

#include <gtest/gtest.h>

#include "data_stream/deflate_raw.h"
#include "data_stream/outgoing_text_stream.h"
#include "zorv_rt/runtime.h"

namespace livekit::data_stream {
namespace {

using livekit_protocol::Bytes;
using livekit_protocol::DataPacket;
using Enc = livekit_protocol::Encryption::Type;
using Kind = DataStreamError::Kind;

Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

// `total` is the announced length in bytes; passing {} leaves it unannounced.
livekit_protocol::DataStreamHeader text_header(std::string id, std::optional<std::uint64_t> total) {
  livekit_protocol::DataStreamHeader h;
  h.stream_id = std::move(id);
  h.topic = "chat";
  h.total_length = total;
  h.content_header = livekit_protocol::DataStreamHeader::TextHeader{};
  return h;
}

livekit_protocol::DataStreamChunk chunk(std::string id, std::uint64_t index, std::string_view content) {
  livekit_protocol::DataStreamChunk c;
  c.stream_id = std::move(id);
  c.chunk_index = index;
  c.content = bytes(content);
  return c;
}

livekit_protocol::DataStreamTrailer trailer(std::string id) {
  livekit_protocol::DataStreamTrailer t;
  t.stream_id = std::move(id);
  return t;
}

class IncomingStreams : public ::testing::Test {
 protected:
  // Null when the header did not give exactly one event, so a test can assert on a refused header.
  // An event that opens neither a text nor a byte stream makes std::get throw.
  std::shared_ptr<StreamReader> open(const livekit_protocol::DataStreamHeader& h, const std::string& from = "alice") {
    auto ev = manager.handle_header(h, from, Enc{});
    if (ev.size() != 1) return nullptr;
    if (auto* t = std::get_if<TextStreamOpened>(&ev[0])) return t->reader;
    return std::get<ByteStreamOpened>(ev[0]).reader;
  }
  // Blocks the test thread until the stream ends or fails, so the parts must be handled before
  // this call: nothing else feeds the manager meanwhile.
  std::expected<std::string, DataStreamError> read(const std::shared_ptr<StreamReader>& r,
                                                   std::size_t limit = SIZE_MAX) {
    return rt.block_on(r->read_all(limit));
  }

  zorv_rt::Runtime rt;
  IncomingStreamManager manager;
};

TEST_F(IncomingStreams, ChunkedTextArrivesWithEventsCarryingTheTopic) {
  auto r = open(text_header("s", 6));
  ASSERT_TRUE(r);
  auto ev = manager.handle_chunk(chunk("s", 0, "abc"), "alice", Enc{});
  ASSERT_EQ(ev.size(), 1u);
  // The chunk itself carries no topic; "chat" is what the manager kept from the header.
  EXPECT_EQ(std::get<ChunkReceived>(ev[0]).topic, "chat");
  manager.handle_chunk(chunk("s", 1, "def"), "alice", Enc{});
  ev = manager.handle_trailer(trailer("s"), "alice", Enc{});
  ASSERT_EQ(ev.size(), 1u);
  // The trailer has already been handled, so the reader must hold the content by itself.
  EXPECT_EQ(read(r).value(), "abcdef");
  EXPECT_EQ(manager.open_streams(), 0u);
}

TEST_F(IncomingStreams, EveryOutgoingFormArrivesIntact) {
  std::string text;
  // Each round adds a two-byte character and a growing number, 308,890 bytes in all: enough for
  // many chunks, whose cuts may fall near the middle of a character.
  for (int i = 0; i < 40000; ++i) text += "w\xC3\xA9" + std::to_string(i);
  struct Case {
    const char* name;
    std::int32_t protocol;
    bool deflate;
  };
  // Protocol 1 calls for chunks; at 2 a short text may travel in the header, and `deflate` decides
  // whether compression may be used.
  for (auto c : {Case{"chunked", 1, false}, Case{"inline compressed", 2, true}, Case{"inline plain", 2, false}}) {
    ReceiverLookup lookup{[&](const std::string&) { return c.protocol; },
                          [&](const std::string&) {
                            return c.deflate ? std::vector{livekit_protocol::ClientCapability::CapCompressionDeflateRaw}
                                             : std::vector<livekit_protocol::ClientCapability>{};
                          },
                          [] { return std::vector<std::string>{"bob"}; }};
    for (const std::string& t : {text, std::string("short")}) {
      auto batch = build_text_stream(t, TextStreamOptions{.topic = "chat"}, lookup, 0);
      ASSERT_TRUE(batch) << c.name;
      std::shared_ptr<StreamReader> reader;
      for (auto& p : batch->packets) {
        // The lambda is instantiated for each kind a packet can hold, and `if constexpr` keeps the
        // one branch that fits; other kinds are passed over. The header comes first in a batch, so
        // `reader` is set before any content is handled.
        std::visit(
            [&](auto& v) {
              using V = std::decay_t<decltype(v)>;
              if constexpr (std::is_same_v<V, DataPacket::StreamHeader>)
                reader = open(v.value);
              else if constexpr (std::is_same_v<V, DataPacket::StreamChunk>)
                manager.handle_chunk(v.value, "alice", Enc{});
              else if constexpr (std::is_same_v<V, DataPacket::StreamTrailer>)
                manager.handle_trailer(v.value, "alice", Enc{});
            },
            *p.value);
      }
      ASSERT_TRUE(reader) << c.name;
      auto got = read(reader);
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, t) << c.name;
    }
  }
}

TEST_F(IncomingStreams, HostileParts) {
  // A trailer or chunk without a header is dropped without a trace.
  EXPECT_TRUE(manager.handle_trailer(trailer("ghost"), "alice", Enc{}).empty());
  EXPECT_TRUE(manager.handle_chunk(chunk("ghost", 0, "x"), "alice", Enc{}).empty());
  // A header without a content kind is refused.
  auto bad = text_header("b", {});
  bad.content_header.reset();
  EXPECT_TRUE(manager.handle_header(bad, "alice", Enc{}).empty());

  // A repeated chunk is dropped; the stream goes on.
  auto dup = open(text_header("dup", 2));
  manager.handle_chunk(chunk("dup", 0, "a"), "alice", Enc{});
  EXPECT_TRUE(manager.handle_chunk(chunk("dup", 0, "a"), "alice", Enc{}).empty());
  manager.handle_chunk(chunk("dup", 1, "b"), "alice", Enc{});
  manager.handle_trailer(trailer("dup"), "alice", Enc{});
  EXPECT_EQ(read(dup).value(), "ab");

  struct Case {
    const char* name;
    std::function<void(IncomingStreamManager&)> feed;
    Kind kind;
  };
  // Each case starts from a stream announced as 4 bytes: a first chunk with index 1 leaves a gap,
  // the 8 bytes of "too long" are too many, and 2 bytes before the trailer are too few.
  const Case cases[] = {
      {"gap", [](auto& m) { m.handle_chunk(chunk("s", 1, "x"), "alice", Enc{}); }, Kind::MissedChunk},
      {"longer than announced", [](auto& m) { m.handle_chunk(chunk("s", 0, "too long"), "alice", Enc{}); },
       Kind::LengthExceeded},
      {"short at the trailer",
       [](auto& m) {
         m.handle_chunk(chunk("s", 0, "ab"), "alice", Enc{});
         m.handle_trailer(trailer("s"), "alice", Enc{});
       },
       Kind::Incomplete},
      {"encryption changes", [](auto& m) { m.handle_chunk(chunk("s", 0, "ab"), "alice", Enc::Gcm); },
       Kind::EncryptionTypeMismatch},
      {"sender leaves", [](auto& m) { m.participant_left("alice"); }, Kind::AbnormalEnd},
      {"room closes", [](auto& m) { m.shutdown(); }, Kind::AbnormalEnd},
  };
  // The cases share one manager and the id "s", so each must leave no open stream behind for the
  // next. Shutdown is last, so no case has to open a stream after it.
  for (const auto& c : cases) {
    auto r = open(text_header("s", 4));
    ASSERT_TRUE(r) << c.name;
    c.feed(manager);
    auto got = read(r);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind(), c.kind) << c.name;
    EXPECT_EQ(manager.open_streams(), 0u) << c.name;  // a failed stream is forgotten
  }
}

TEST_F(IncomingStreams, PartsFromAnotherParticipantCannotJoinAStream) {
  auto r = open(text_header("s", 2), "alice");
  // Had these parts been taken, it would show: "XX" would fill the two announced bytes, and the
  // trailer would end the stream before alice's "ok".
  EXPECT_TRUE(manager.handle_chunk(chunk("s", 0, "XX"), "mallory", Enc{}).empty());
  EXPECT_TRUE(manager.handle_trailer(trailer("s"), "mallory", Enc{}).empty());
  EXPECT_TRUE(manager.handle_header(text_header("s", 2), "mallory", Enc{}).empty());
  manager.handle_chunk(chunk("s", 0, "ok"), "alice", Enc{});
  manager.handle_trailer(trailer("s"), "alice", Enc{});
  EXPECT_EQ(read(r).value(), "ok");
}

TEST_F(IncomingStreams, SizeLimitsHoldForReadersAndForCompressedContent) {
  auto r = open(text_header("big", 10));
  manager.handle_chunk(chunk("big", 0, "0123456789"), "alice", Enc{});
  manager.handle_trailer(trailer("big"), "alice", Enc{});
  // The stream is complete at 10 bytes; only the limit of 4 given to this read makes it fail.
  EXPECT_EQ(read(r, 4).error().kind(), Kind::PayloadTooLarge);

  // Here the limit sits in the manager. The header announces no length, which leaves
  // max_stream_bytes to stop the 1,048,576 bytes the chunk would inflate to, and the read below
  // sets no limit of its own.
  IncomingStreamManager small({.max_stream_bytes = 1000});
  auto h = text_header("bomb", {});
  h.compression = livekit_protocol::DataStreamCompression::DeflateRaw;
  auto reader = std::get<TextStreamOpened>(small.handle_header(h, "alice", Enc{})[0]).reader;
  auto packed = deflate_raw(std::vector<std::uint8_t>(1 << 20, 'a'));
  livekit_protocol::DataStreamChunk c;
  c.stream_id = "bomb";
  c.content = *packed;
  small.handle_chunk(c, "alice", Enc{});
  EXPECT_EQ(read(reader).error().kind(), Kind::PayloadTooLarge);
  EXPECT_EQ(small.open_streams(), 0u);
}

TEST_F(IncomingStreams, InvalidUtf8TextIsAnError) {
  auto r = open(text_header("u", 2));
  // 0xC3 opens a two-byte character but 0x28 cannot continue it. The length matches the announced
  // 2, so only the text check can fail.
  manager.handle_chunk(chunk("u", 0, "\xC3\x28"), "alice", Enc{});
  manager.handle_trailer(trailer("u"), "alice", Enc{});
  EXPECT_EQ(read(r).error().kind(), Kind::Utf8);
}

TEST_F(IncomingStreams, TaskEndsOnShutdownAndClosesItsEvents) {
  auto [in_tx, in_rx] = zorv_rt::mpsc::unbounded_channel<IncomingStreamInput>();
  auto [ev_tx, ev_rx] = zorv_rt::mpsc::unbounded_channel<IncomingStreamEvent>();
  // The task takes over the only event sender, so its end closes the channel; the last recv below
  // relies on that.
  auto task = rt.spawn(run_incoming_stream_manager(std::move(in_rx), std::move(ev_tx)));
  in_tx.send(StreamHeaderInput{text_header("s", 3), "alice", Enc{}});
  in_tx.send(ShutdownInput{});
  // `in_tx` is still open here, so it is the ShutdownInput, not a closed input channel, that ends
  // the task.
  task.join_blocking();
  auto first = rt.block_on(ev_rx.recv());
  ASSERT_TRUE(first);
  auto reader = std::get<TextStreamOpened>(*first).reader;
  EXPECT_EQ(read(reader).error().kind(), Kind::AbnormalEnd);
  EXPECT_FALSE(rt.block_on(ev_rx.recv()));
}

}  // namespace
}  // namespace livekit::data_stream
