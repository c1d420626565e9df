// The room's data side between Rooms on the test media server: user data, chat,
// transcriptions and keypad digits both ways with topics and destinations; text and byte
// streams; procedure calls over packets and over streams; room-information and token
// updates; and hostile input that must be dropped or refused while the room keeps working.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "data_stream/stream_uuid.h"
#include "room_fixture.h"

namespace livekit::room {
namespace {

using namespace server_test;
using Handler = std::function<asio::awaitable<RpcResult>(RpcInvocation)>;

// Copies the bytes one for one, so a payload can be compared with a string literal.
std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Adds the steps these tests share: joining a group until each member sees the others, showing
// that a packet did not arrive, registering and making procedure calls, and sending packets that
// bypass Room's own publishing methods. The helpers that send or call block the test thread until
// the coroutine ends, so a test that must act during a call spawns it on the runtime instead.
class RoomDataTest : public test::RoomFixture {
 public:
  using RoomFixture::join;
  // Declaring this overload would hide the base class's join by name; the using-declaration above
  // keeps both callable.
  Room::Connected join(const std::string& identity, RoomOptions o) { return join_with(identity, std::move(o)); }

  // Joins everyone and waits until each room knows all the others.
  std::vector<Room::Connected> join_all(const std::vector<std::string>& identities) {
    std::vector<Room::Connected> rooms;
    for (const auto& id : identities) rooms.push_back(join(id));
    // The wait starts after the last join, because an early room learns of later ones only once
    // they are in. A room does not count itself among its remote participants, hence the + 1: with
    // three identities it waits for 2. Each room gets up to 2000 × 5 ms = 10 s.
    for (auto& r : rooms)
      for (int i = 0; i < 2000 && r.room->remote_participants().size() + 1 < identities.size(); ++i)
        std::this_thread::sleep_for(5ms);
    // The wait loop ends silently on a time-out, so the count is checked here. EXPECT is used
    // because gtest's ASSERT macros cannot return from a function that has a return value.
    for (auto& r : rooms) EXPECT_EQ(r.room->remote_participants().size() + 1, identities.size());
    return rooms;
  }

  // A marker sent from `from` to everyone: once `at` has it, every packet `from` sent
  // before it to `at` has arrived too (the relay keeps one sender's reliable order).
  bool flush(Room& from, Room::Connected& at, std::vector<RoomEvent>* seen) {
    // A fresh id in every marker keeps one flush from being satisfied by the marker of another.
    std::string marker = "marker-" + data_stream::new_stream_id();
    DataPublish d{std::vector<std::uint8_t>(marker.begin(), marker.end()), std::string("marker"), true, {}};
    if (!rt_.block_on(from.publish_data(std::move(d)))) return false;
    // The events read while waiting go to `seen`, so a caller can look through them for something
    // that should not have come.
    return wait_for(at.events, [&](const RoomEvent& e) {
      auto* r = std::get_if<RoomEvent::DataReceived>(&e.event);
      return r && text_of(r->payload) == marker;
    }, seen);
  }

  void close(Room& room) { close_tasks(room); }

  // The handler is moved into shared ownership, but what it captures by reference must still
  // outlive any call that can reach it.
  void register_method(Room& room, std::string method, Handler h) {
    room.rpc_server().register_method(std::move(method), std::make_shared<Handler>(std::move(h)));
  }

  // Blocks until the call has its answer or error. Nothing else in the test can happen meanwhile,
  // such as closing a room halfway.
  std::expected<std::string, RpcError> call(Room& from, PerformRpcParams p) { return rt_.block_on(from.perform_rpc(std::move(p))); }

  // Publishes a raw packet as `from`: what a misbehaving client could put on the wire.
  bool publish_raw(Room& from, lp::DataPacket::Value value, std::vector<std::string> to = {}) {
    // Goes straight to the engine, so ids, chunk indexes and bodies leave exactly as given. True
    // means the packet was sent, not that the receiver accepted it. The reliable kind keeps one
    // sender's packets in order, which the out-of-order stream cases rely on.
    lp::DataPacket p;
    p.destination_identities = std::move(to);
    p.value = std::move(value);
    return rt_.block_on(from.engine()->publish_data(std::move(p), rtc_engine::DataPacketKind::Reliable)).has_value();
  }
};

// Sends one private reliable message and one lossy message to everyone, checking topic, sender and
// kind at the receivers.
TEST_F(RoomDataTest, UserDataReachesOnlyItsDestinationsWithTopicAndSender) {
  auto rooms = join_all({"alice", "bob", "carol"});
  auto& alice = rooms[0];
  auto& bob = rooms[1];
  auto& carol = rooms[2];

  // Private, reliable, with a topic: bob only.
  ASSERT_TRUE(rt_.block_on(alice.room->publish_data(
      DataPublish{{'p', 'r', 'i', 'v'}, std::string("secret"), true, {"bob"}})));
  // The sender's identity is not part of what alice publishes here; bob must still see it on the
  // event.
  EXPECT_TRUE(wait_for(bob.events, [](const RoomEvent& e) {
    auto* d = std::get_if<RoomEvent::DataReceived>(&e.event);
    return d && text_of(d->payload) == "priv" && d->topic == "secret" && d->participant_identity == "alice" &&
           d->kind == rtc_engine::DataPacketKind::Reliable;
  }));
  std::vector<RoomEvent> carol_saw;
  // Absence is shown without a fixed wait: the marker left alice after the private message, so had
  // that been meant for carol too, it would already be among the events collected here.
  ASSERT_TRUE(flush(*alice.room, carol, &carol_saw));
  for (auto& e : carol_saw) {
    if (auto* d = std::get_if<RoomEvent::DataReceived>(&e.event)) {
      EXPECT_NE(text_of(d->payload), "priv");
    }
  }

  // The other way, to everyone, lossy and without a topic.
  ASSERT_TRUE(rt_.block_on(bob.room->publish_data(DataPublish{{'a', 'l', 'l'}, std::nullopt, false, {}})));
  // An absent topic must arrive as no topic at all, and the kind must still say lossy at both
  // receivers.
  for (auto* at : {&alice, &carol}) {
    EXPECT_TRUE(wait_for(at->events, [](const RoomEvent& e) {
      auto* d = std::get_if<RoomEvent::DataReceived>(&e.event);
      return d && text_of(d->payload) == "all" && !d->topic && d->participant_identity == "bob" &&
             d->kind == rtc_engine::DataPacketKind::Lossy;
    }));
  }
  for (auto& r : rooms) close(*r.room);
}

// Covers three ways a call ends without an answer from its handler: no acknowledgement, the callee
// leaving, and the caller's own room closing. The order matters, since bob is gone after the
// second part and carol has to serve the third.
TEST_F(RoomDataTest, CallsEndWhenTheCalleeLeavesOrNeverAcknowledgesOrTheRoomCloses) {
  auto rooms = join_all({"alice", "bob", "carol"});
  auto& alice = rooms[0];
  auto& bob = rooms[1];
  auto& carol = rooms[2];
  // The 30 s sleep outlasts everything the test does, so no call here can end with the handler's
  // own answer.
  for (auto* callee : {&bob, &carol}) {
    register_method(*callee->room, "slow", [](RpcInvocation) -> asio::awaitable<RpcResult> {
      co_await zorv_rt::sleep(30s);
      co_return std::string("late");
    });
  }
  // Bob's packets are lost at the server: no acknowledgement ever comes.
  server_.lose_data_from("r", "bob", true);
  // Code 1501 tells a missing acknowledgement apart from 1502, which the time-out cases of the
  // procedure-call test expect when the handler is merely too slow.
  auto r = call(*alice.room, PerformRpcParams{"bob", "slow", "", 800ms, RpcRequestForm::Packet});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 1501u);
  // Bob's packets must flow again before the next call, or that one could end for want of an
  // acknowledgement instead of his leaving.
  server_.lose_data_from("r", "bob", false);

  // Bob leaves while the call runs: the caller hears "Recipient disconnected" at once.
  auto pending = rt_.handle().spawn(alice.room->perform_rpc(PerformRpcParams{"bob", "slow", "", 60s, RpcRequestForm::Packet}),
                                    "call");
  // The loop waits for a count of 2 although one call is in flight. It only delays: after 500 × 10
  // ms = 5 s the test goes on regardless, still far inside the call's 60 s.
  for (int i = 0; i < 500 && alice.room->rpc_client().pending_count() < 2; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);  // the request reaches bob
  // Bob closes while his handler is still asleep, so only his departure can end the call this
  // early.
  close(*bob.room);
  auto left = rt_.block_on(pending.join());
  // There are two layers to unwrap: the outer result says that the spawned task ran to its end,
  // the inner one is the call's own answer or error.
  ASSERT_TRUE(left);
  ASSERT_FALSE(*left);
  EXPECT_EQ(left->error().code, 1503u);
  // A call ended by a departure must leave no entry behind; the next wait on this same count
  // starts from zero.
  EXPECT_EQ(alice.room->rpc_client().pending_count(), 0u);

  // The caller's own room closes while it waits: the call ends the same way.
  auto waiting = rt_.handle().spawn(
      alice.room->perform_rpc(PerformRpcParams{"carol", "slow", "", 60s, RpcRequestForm::Stream}), "call");
  // Same bounded delay as for bob, this time for a request sent as a stream.
  for (int i = 0; i < 500 && alice.room->rpc_client().pending_count() < 2; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);  // the request has gone out
  // Closing the caller's room must complete the waiting coroutine with an error. If it did not,
  // the join below would block until the call's 60 s ran out.
  close(*alice.room);
  auto closed = rt_.block_on(waiting.join());
  ASSERT_TRUE(closed);
  ASSERT_FALSE(*closed);
  EXPECT_EQ(closed->error().code, 1503u);
  // Alice and bob are closed already, so carol is the one room left to close.
  close(*carol.room);
}

// Alice, bob and carol exchange chat messages, transcriptions and keypad digits, and each receiver
// must attribute them to the right participant.
TEST_F(RoomDataTest, ChatTranscriptionAndKeypadDigitsArriveFromTheirSender) {
  auto rooms = join_all({"alice", "bob", "carol"});
  auto& alice = rooms[0];
  auto& bob = rooms[1];
  auto& carol = rooms[2];

  // The empty list addresses everyone, and the two nullopts mark a new message rather than an
  // edit. The returned message carries the id and timestamp that the receivers are compared with
  // and that the later edit reuses.
  auto sent = rt_.block_on(alice.room->send_chat_message(ChatPublish{"hello all", {}, std::nullopt, std::nullopt, false}));
  ASSERT_TRUE(sent) << sent.error().to_string();
  for (auto* at : {&bob, &carol}) {
    EXPECT_TRUE(wait_for(at->events, [&](const RoomEvent& e) {
      auto* c = std::get_if<RoomEvent::ChatMessage>(&e.event);
      return c && c->message.message == "hello all" && c->message.id == sent->id &&
             c->message.timestamp == sent->timestamp && c->participant && c->participant->identity().value == "alice";
    }));
  }
  // A reply to alice alone; carol must not see it.
  ASSERT_TRUE(rt_.block_on(bob.room->send_chat_message(ChatPublish{"just you", {"alice"}, std::nullopt, std::nullopt, false})));
  EXPECT_TRUE(wait_for(alice.events, [](const RoomEvent& e) {
    auto* c = std::get_if<RoomEvent::ChatMessage>(&e.event);
    return c && c->message.message == "just you" && c->participant && c->participant->identity().value == "bob";
  }));
  // An edit keeps the id and the first time and carries the edit's time.
  auto edited = rt_.block_on(alice.room->send_chat_message(ChatPublish{"hello everyone", {}, sent->id, sent->timestamp, false}));
  ASSERT_TRUE(edited);
  // The id ties the edit to the original message, and a set edit timestamp tells it apart from a
  // new one.
  EXPECT_TRUE(wait_for(bob.events, [&](const RoomEvent& e) {
    auto* c = std::get_if<RoomEvent::ChatMessage>(&e.event);
    return c && c->message.id == sent->id && c->message.message == "hello everyone" && c->message.edit_timestamp;
  }));

  // Transcriptions name the participant spoken of (the local one for alice herself) and that
  // participant's publication of the named track.
  auto mic = publish_microphone(*alice.room);
  // The track's sid is needed for every transcription below, so the test cannot go on without the
  // publication.
  ASSERT_TRUE(mic);
  const std::string mic_sid = mic->sid().value;
  // Carol must know alice's track before the transcription names it; otherwise her event could
  // arrive with no publication to point at.
  EXPECT_TRUE(wait_for(carol.events, [&](const RoomEvent& e) {
    auto* p = std::get_if<RoomEvent::TrackPublished>(&e.event);
    return p && p->publication.sid().value == mic_sid;
  }));
  // One final segment running from 10 to 20 in "en"; alice's event is checked against each of
  // these values.
  rtc_engine::TranscriptionSegment segment{"seg-1", "hi there", 10, 20, true, "en"};
  ASSERT_TRUE(rt_.block_on(bob.room->publish_transcription(TranscriptionPublish{"alice", mic_sid, {segment}})));
  // Bob sends it but alice is the participant named, so the event must carry the speaker and not
  // the sender. In alice's own room that resolves to her local publication.
  EXPECT_TRUE(wait_for(alice.events, [&](const RoomEvent& e) {
    auto* t = std::get_if<RoomEvent::TranscriptionReceived>(&e.event);
    return t && t->participant && t->participant->identity().value == "alice" && t->publication &&
           t->publication->is_local() && t->publication->sid().value == mic_sid && t->segments.size() == 1 &&
           t->segments[0].text == "hi there" && t->segments[0].final && t->segments[0].start_time == 10 &&
           t->segments[0].end_time == 20 && t->segments[0].language == "en";
  }));
  // The same transcription seen from a third room: the same sid now resolves to a remote
  // publication.
  EXPECT_TRUE(wait_for(carol.events, [&](const RoomEvent& e) {
    auto* t = std::get_if<RoomEvent::TranscriptionReceived>(&e.event);
    return t && t->participant && t->participant->identity().value == "alice" && t->publication &&
           !t->publication->is_local() && t->publication->sid().value == mic_sid;
  }));
  // A well-formed sid that alice does not publish names no publication; a sid without its
  // prefix names none either; someone unknown names nobody.
  const std::vector<std::pair<std::string, std::string>> unknown{{"alice", "TR_not_published"}, {"alice", "bogus"},
                                                                 {"ghost", "bogus"}};
  // The segments must arrive even when nothing can be resolved. For "alice" the participant is set
  // and the publication empty; for "ghost" both are empty.
  for (const auto& [who, sid] : unknown) {
    ASSERT_TRUE(rt_.block_on(bob.room->publish_transcription(TranscriptionPublish{who, sid, {segment}})));
    EXPECT_TRUE(wait_for(carol.events, [&, who = who](const RoomEvent& e) {
      auto* t = std::get_if<RoomEvent::TranscriptionReceived>(&e.event);
      return t && t->participant.has_value() == (who == "alice") && !t->publication && t->segments.size() == 1;
    })) << who << " " << sid;
  }

  // Keypad digits, both ways.
  ASSERT_TRUE(rt_.block_on(alice.room->publish_dtmf(5, "5")));
  // Code and digit travel as separate values and both are checked.
  EXPECT_TRUE(wait_for(bob.events, [](const RoomEvent& e) {
    auto* d = std::get_if<RoomEvent::SipDTMFReceived>(&e.event);
    return d && d->code == 5 && d->digit == "5" && d->participant && d->participant->identity().value == "alice";
  }));
  // Code 11 for "#" shows that the code is not simply the digit's numeric value, as it is for 5.
  ASSERT_TRUE(rt_.block_on(bob.room->publish_dtmf(11, "#")));
  EXPECT_TRUE(wait_for(alice.events, [](const RoomEvent& e) {
    auto* d = std::get_if<RoomEvent::SipDTMFReceived>(&e.event);
    return d && d->code == 11 && d->digit == "#" && d->participant && d->participant->identity().value == "bob";
  }));
  for (auto& r : rooms) close(*r.room);
}

// Sends texts of different sizes one way and a binary file the other, and checks the announced
// form of each text as well as its content.
TEST_F(RoomDataTest, TextAndByteStreamsArriveWholeInlineAndChunked) {
  auto rooms = join_all({"alice", "bob"});
  auto& alice = rooms[0];
  auto& bob = rooms[1];

  // Builds at least 1 MiB of numbered lines with two- and three-byte characters, so that chunk
  // borders can fall inside a character. The resize then only ever shortens the text.
  std::string big;
  for (int i = 0; big.size() < (1u << 20); ++i) big += "line " + std::to_string(i) + " äöü €\n";
  big.resize(1 << 20);
  // The cut may split a character. Continuation bytes (10xxxxxx) and lead bytes (0xC0 and up) are
  // removed until an ASCII byte is last. If "€" (E2 82 AC) was cut after 82, then 82 goes, E2
  // goes, and the space before it stays. A whole character at the end is removed too, which does
  // no harm.
  while ((static_cast<unsigned char>(big.back()) & 0xC0) == 0x80 || static_cast<unsigned char>(big.back()) >= 0xC0)
    big.pop_back();  // end on a whole character

  // Both rooms' clients read inline content and raw DEFLATE, so both are used where they
  // help; a stream may still refuse compression.
  ASSERT_EQ(alice.room->client_protocol_of("bob"), 2);
  // `compress` is only a permission given to the sender; `inline_content` and `compression` are
  // what the header must then show.
  struct Case {
    std::string topic;
    std::string text;
    bool compress;
    bool inline_content;
    lp::DataStreamCompression compression;
  };
  using C = lp::DataStreamCompression;
  // A short text goes inline as it is, while 1 MiB is sent in chunks, compressed or not. The
  // 100,000 zeros go inline because DEFLATE shrinks such a repetitive text to a tiny fraction. The
  // empty text must still open a stream, inline and uncompressed.
  for (const auto& c : {Case{"notes", "short and sweet", true, true, C::None}, Case{"book", big, true, false, C::DeflateRaw},
                        Case{"plain book", big, false, false, C::None}, Case{"zeros", std::string(100'000, '0'), true, true, C::DeflateRaw},
                        Case{"empty", "", true, true, C::None}}) {
    data_stream::TextStreamOptions o{.topic = c.topic, .destination_identities = {"bob"}, .attributes = {{"k", "v"}}};
    o.compression_allowed = c.compress;
    auto info = rt_.block_on(alice.room->send_text(c.text, o));
    ASSERT_TRUE(info) << info.error().message();
    // The length counts bytes of the original text, not characters and not compressed bytes:
    // "zeros" reports 100,000.
    EXPECT_EQ(info->total_length, c.text.size());
    std::shared_ptr<data_stream::StreamReader> reader;
    // Declared inside the loop, so the header search below looks at this case's events and not at
    // those of earlier ones.
    std::vector<RoomEvent> seen;
    // The condition also keeps the reader from the matching event. It must be an ASSERT, since the
    // next lines dereference that reader.
    ASSERT_TRUE(wait_for(bob.events, [&](const RoomEvent& e) {
      auto* o = std::get_if<RoomEvent::TextStreamOpened>(&e.event);
      if (o && o->topic == c.topic) reader = o->reader;
      return o && o->topic == c.topic && o->participant_identity == "alice";
    }, &seen)) << c.topic;
    EXPECT_EQ(reader->info().attributes.at("k"), "v");
    auto got = rt_.block_on(reader->read_all());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->size(), c.text.size());
    // Comparing inside EXPECT_TRUE keeps gtest from printing up to 1 MiB of text on a mismatch.
    EXPECT_TRUE(*got == c.text) << c.topic;
    // The header is announced before the stream opens.
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const RoomEvent& e) {
      auto* h = std::get_if<RoomEvent::StreamHeaderReceived>(&e.event);
      return h && h->header.topic == c.topic && h->participant_identity == "alice" &&
             h->header.inline_content.has_value() == c.inline_content && h->header.compression == c.compression;
    })) << c.topic;
  }

  // The pattern gives varied bytes, many of them not valid text. The product is shifted first and
  // then cut to 8 bits: i = 1 gives 7919 >> 3 = 989, stored as 989 - 3 × 256 = 221.
  std::vector<std::uint8_t> blob(200'000);
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 7919 >> 3);
  // No destination is given, so the stream goes to everyone, which here means alice.
  auto sent = rt_.block_on(bob.room->send_bytes(blob, "picture.bin", {.topic = "files"}));
  ASSERT_TRUE(sent) << sent.error().message();
  std::shared_ptr<data_stream::StreamReader> reader;
  ASSERT_TRUE(wait_for(alice.events, [&](const RoomEvent& e) {
    auto* o = std::get_if<RoomEvent::ByteStreamOpened>(&e.event);
    if (o) reader = o->reader;
    return o && o->topic == "files" && o->participant_identity == "bob";
  }));
  EXPECT_EQ(reader->info().name, "picture.bin");
  std::vector<std::uint8_t> received;
  // An empty item marks the end of the stream, while an item holding an error means that it broke
  // off. Testing them separately keeps a failed stream from passing as a short one.
  for (;;) {
    auto item = rt_.block_on(reader->next());
    if (!item) break;
    ASSERT_TRUE(*item) << (*item).error().message();
    received.insert(received.end(), (*item)->begin(), (*item)->end());
  }
  EXPECT_TRUE(received == blob);
  // The name is refused at the sender, as the error of send_bytes itself. The exact message is
  // part of the check.
  auto refused = rt_.block_on(bob.room->send_bytes(blob, "../etc/passwd", {.topic = "files"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "file name must be a plain file name without path separators or '..'");
  for (auto& r : rooms) close(*r.room);
}

// Bob registers handlers that answer, fail, stall or return a lot, and alice calls them in both
// request forms. After the table come an absent callee, a call in the other direction and a check
// that nothing is left pending.
TEST_F(RoomDataTest, ProcedureCallsOverPacketsAndStreams) {
  auto rooms = join_all({"alice", "bob"});
  auto& alice = rooms[0];
  auto& bob = rooms[1];
  // Handlers run on the runtime while the test thread reads `callers`, so both sides take the
  // lock. The handler's inner block releases it before the coroutine finishes.
  std::mutex m;
  std::vector<std::string> callers;
  register_method(*bob.room, "echo", [&](RpcInvocation i) -> asio::awaitable<RpcResult> {
    {
      std::lock_guard lock(m);
      callers.push_back(i.caller_identity);
    }
    co_return "echo:" + i.payload;
  });
  // Returns the payload unchanged, so the largest allowed request is also the largest allowed
  // response. "echo" would add 5 bytes and push it over the limit.
  register_method(*bob.room, "same", [](RpcInvocation i) -> asio::awaitable<RpcResult> { co_return i.payload; });
  // An error made by the handler must reach the caller with its own code, message and data.
  register_method(*bob.room, "own_error", [](RpcInvocation) -> asio::awaitable<RpcResult> {
    co_return std::unexpected(RpcError::make(2000, "it broke", "details"));
  });
  // The co_return after the throw is unreachable but needed: it makes the lambda a coroutine, so
  // the exception comes out when the handler is awaited rather than when it is called.
  register_method(*bob.room, "throws", [](RpcInvocation) -> asio::awaitable<RpcResult> {
    throw std::runtime_error("handler failure");
    co_return std::string();
  });
  // Sleeps longer than the 2 s that the time-out cases allow.
  register_method(*bob.room, "slow", [](RpcInvocation) -> asio::awaitable<RpcResult> {
    co_await zorv_rt::sleep(5s);
    co_return std::string("late");
  });
  // The payload is the wanted response length in decimal: "15361" yields 15,361 bytes.
  register_method(*bob.room, "big", [](RpcInvocation i) -> asio::awaitable<RpcResult> {
    co_return std::string(std::stoul(i.payload), 'b');
  });

  // `expected` holds either the whole reply or the error code the caller must see.
  struct Case {
    const char* name;
    RpcRequestForm form;
    std::string method;
    std::string payload;
    std::chrono::milliseconds timeout;
    std::expected<std::string, std::uint32_t> expected;
  };
  using P = RpcRequestForm;
  const std::string max_payload(MAX_PAYLOAD_BYTES, 'p');
  // Most situations are run in both forms and must give the same outcome. The size limits differ:
  // one byte over the packet maximum is refused with 1402, and a response of 15,361 bytes, one
  // more than 15 × 1024, ends with 1504, while the stream form returns 100,000 bytes.
  std::vector<Case> cases = {
      {"success", P::Packet, "echo", "hi", 10s, "echo:hi"},
      {"success", P::Stream, "echo", "hi", 10s, "echo:hi"},
      {"largest packet payload", P::Packet, "same", max_payload, 10s, max_payload},
      {"large stream payload", P::Stream, "echo", std::string(100'000, 's'), 10s, "echo:" + std::string(100'000, 's')},
      {"unknown method", P::Packet, "nope", "", 10s, std::unexpected(1400u)},
      {"unknown method", P::Stream, "nope", "", 10s, std::unexpected(1400u)},
      {"own error", P::Packet, "own_error", "", 10s, std::unexpected(2000u)},
      {"own error", P::Stream, "own_error", "", 10s, std::unexpected(2000u)},
      {"handler fails", P::Packet, "throws", "", 10s, std::unexpected(1500u)},
      {"handler fails", P::Stream, "throws", "", 10s, std::unexpected(1500u)},
      {"time-out", P::Packet, "slow", "", 2s, std::unexpected(1502u)},
      {"time-out", P::Stream, "slow", "", 2s, std::unexpected(1502u)},
      {"request too large", P::Packet, "echo", max_payload + "x", 10s, std::unexpected(1402u)},
      {"response too large", P::Packet, "big", "15361", 10s, std::unexpected(1504u)},
      {"large response as a stream", P::Stream, "big", "100000", 10s, std::string(100'000, 'b')},
  };
  for (const auto& c : cases) {
    auto r = call(*alice.room, PerformRpcParams{"bob", c.method, c.payload, c.timeout, c.form});
    // Both forms share a case name, so the form is added to tell failures apart.
    std::string label = std::string(c.name) + (c.form == P::Packet ? " (packet)" : " (stream)");
    if (c.expected) {
      ASSERT_TRUE(r) << label << ": " << r.error().code << " " << r.error().message;
      EXPECT_TRUE(*r == *c.expected) << label;
    } else {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error().code, c.expected.error()) << label << ": " << r.error().message;
      // The library's codes must come with their standard message; 2000 is the handler's own code
      // and keeps the handler's text.
      EXPECT_EQ(r.error().message, c.expected.error() == 2000 ? "it broke"
                                                              : rpc_error_message(RpcErrorCode(c.expected.error())))
          << label;
      if (c.expected.error() == 2000) {
        EXPECT_EQ(r.error().data, "details") << label;
      }
    }
  }
  {
    std::lock_guard lock(m);
    // Without this check the loop below would pass on an empty list.
    ASSERT_FALSE(callers.empty());
    for (auto& c : callers) EXPECT_EQ(c, "alice");
  }
  // Somebody not in the room is not called at all.
  auto nobody = call(*alice.room, PerformRpcParams{"nobody", "echo", "", 1s, std::nullopt});
  ASSERT_FALSE(nobody);
  // The generous registered handlers play no part here: code 1401 comes from the identity being
  // absent from the room.
  EXPECT_EQ(nobody.error().code, 1401u);
  // Calls go the other way too, in the form the callee's client reads.
  register_method(*alice.room, "ping", [](RpcInvocation i) -> asio::awaitable<RpcResult> { co_return "pong from alice to " + i.caller_identity; });
  auto back = call(*bob.room, PerformRpcParams{"alice", "ping", "", 10s, std::nullopt});
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, "pong from alice to bob");
  // Time-outs, refusals and errors must all have released their entries, not just the calls that
  // succeeded.
  EXPECT_EQ(alice.room->rpc_client().pending_count(), 0u);
  EXPECT_EQ(bob.room->rpc_client().pending_count(), 0u);
  for (auto& r : rooms) close(*r.room);
}

// The server pushes crafted room records and tokens to a single room. The checks separate what is
// stored, what is announced and what is ignored.
TEST_F(RoomDataTest, RoomInformationAndTokenUpdates) {
  auto alice = join("alice");
  // This snapshot is the baseline: each record below starts from it, so only the fields changed on
  // purpose differ.
  auto first = alice.room->info();

  // Rebuilds the server's record from the snapshot. The room may not have learned its sid at this
  // point, in which case "RM_test" stands in and becomes the sid it learns.
  auto record = [&] {
    lp::Room room;
    room.sid = first.sid.value_or("RM_test");
    room.name = first.name;
    room.metadata = first.metadata;
    room.empty_timeout = first.empty_timeout;
    room.departure_timeout = first.departure_timeout;
    room.max_participants = first.max_participants;
    room.num_participants = first.num_participants;
    room.num_publishers = first.num_publishers;
    room.active_recording = first.active_recording;
    return room;
  };
  // Wraps the record in a signal message and has the server push it to alice. The result tells
  // whether it was sent, so the tests wait for an event to know that it was handled.
  auto send_room = [&](lp::Room room) {
    lp::RoomUpdate update;
    update.room = std::move(room);
    lp::SignalResponse m;
    m.message = lp::SignalResponse::RoomUpdate{std::move(update)};
    return server_.send_to("r", "alice", std::move(m));
  };

  // Only the creation time differs: nothing to announce, but it is stored.
  auto same = record();
  same.creation_time_ms = 424242;
  ASSERT_TRUE(send_room(same));
  // New metadata: RoomMetadataChanged, then RoomUpdated with the whole information.
  auto meta = record();
  // The creation time repeats the stored value, leaving metadata and participant count as the
  // differences from the record before.
  meta.metadata = "{\"topic\":\"standup\"}";
  meta.num_participants = 7;
  meta.creation_time_ms = 424242;
  ASSERT_TRUE(send_room(meta));
  std::vector<RoomEvent> seen;
  // The wait stops at the first RoomUpdated. Had the creation-time record announced one, it would
  // end there with a single room event, and the count of 2 below would fail.
  ASSERT_TRUE(wait_for(alice.events, [](const RoomEvent& e) { return is<RoomEvent::RoomUpdated>(e); }, &seen));
  std::vector<RoomEvent> room_events;
  for (auto& e : seen)
    if (is<RoomEvent::RoomMetadataChanged>(e) || is<RoomEvent::RoomUpdated>(e)) room_events.push_back(e);
  ASSERT_EQ(room_events.size(), 2u);  // the creation-time record announced nothing
  // std::get throws on another alternative, so these two accesses also check the order: metadata
  // first, then the full update.
  auto& changed = std::get<RoomEvent::RoomMetadataChanged>(room_events[0].event);
  EXPECT_EQ(changed.old_metadata, first.metadata);
  EXPECT_EQ(changed.metadata, meta.metadata);
  auto& updated = std::get<RoomEvent::RoomUpdated>(room_events[1].event);
  EXPECT_EQ(updated.room.metadata, meta.metadata);
  EXPECT_EQ(updated.room.num_participants, 7u);
  EXPECT_EQ(updated.room.creation_time_ms, 424242);
  // The connection state is not in the server's record; the room adds it from its own side.
  EXPECT_EQ(updated.room.connection_state, ConnectionState::Connected);
  EXPECT_EQ(alice.room->info().metadata, meta.metadata);

  // A sid without its prefix is not kept; the sid the room learned first stays its promise.
  auto bad_sid = meta;
  // The new name gives the test something to wait for, since the sid itself is not going to be
  // kept.
  bad_sid.sid = "XX_1";
  bad_sid.name = "renamed";
  ASSERT_TRUE(send_room(bad_sid));
  ASSERT_TRUE(wait_for(alice.events, [](const RoomEvent& e) {
    auto* u = std::get_if<RoomEvent::RoomUpdated>(&e.event);
    return u && u->room.name == "renamed";
  }));
  // The stored information and the promise part ways here: the bad sid empties the former, while
  // sid() still gives the first one learned, either from the snapshot or "RM_test" from the first
  // record.
  EXPECT_FALSE(alice.room->info().sid);
  EXPECT_EQ(rt_.block_on(alice.room->sid()), first.sid ? first.sid : std::optional<std::string>("RM_test"));
  // "RM_" alone is a sid; a record without any sid keeps the stored one.
  auto shortest = bad_sid;
  // Two records go out back to back, and the wait for the second name covers both. "RM_" comes
  // from the first and must survive the second, whose sid is empty.
  shortest.sid = "RM_";
  shortest.name = "shortest";
  ASSERT_TRUE(send_room(shortest));
  auto no_sid = shortest;
  no_sid.sid.clear();
  no_sid.name = "no sid";
  ASSERT_TRUE(send_room(no_sid));
  ASSERT_TRUE(wait_for(alice.events, [](const RoomEvent& e) {
    auto* u = std::get_if<RoomEvent::RoomUpdated>(&e.event);
    return u && u->room.name == "no sid";
  }));
  EXPECT_EQ(alice.room->info().sid, "RM_");

  // A new token from the server reaches the subscribers and the plugins as it is; an empty one,
  // sent before it, reaches neither.
  test::TokenPlugin plugin;
  // The empty token goes first on purpose: once the second has been announced, the first has been
  // handled and any trace of it would show.
  for (std::string token : {"", "new-token-123"}) {
    lp::SignalResponse refresh;
    refresh.message = lp::SignalResponse::RefreshToken{std::move(token)};
    ASSERT_TRUE(server_.send_to("r", "alice", std::move(refresh)));
  }
  std::vector<std::string> announced;
  // Each token seen on the way is recorded, so the comparison below fails if the empty one was
  // announced as well.
  ASSERT_TRUE(wait_for(alice.events, [&](const RoomEvent& e) {
    auto* t = std::get_if<RoomEvent::TokenRefreshed>(&e.event);
    if (t) announced.push_back(t->token);
    return t && t->token == "new-token-123";
  }));
  EXPECT_EQ(announced, std::vector<std::string>{"new-token-123"});
  EXPECT_EQ(plugin.tokens(), std::vector<std::string>{"new-token-123"});
  close(*alice.room);
}

// Mallory and bob send alice oversized, stray, repeated and misaddressed data while genuine
// traffic goes on. The room must drop or refuse the bad parts, finish the good stream and call,
// and stay connected.
TEST_F(RoomDataTest, HostileDataIsDroppedOrRefusedAndTheRoomKeepsWorking) {
  auto small_limit = options();
  // The lower limit applies to alice alone. 64 KiB is 65,536 bytes, so the 200,000-byte request
  // exceeds it without needing a huge payload.
  small_limit.rpc.max_request_bytes = 64 * 1024;
  auto alice = join("alice", small_limit);
  auto bob = join("bob");
  auto mallory = join("mallory");
  // Alice and bob make the calls in this test, so each must know both other participants first.
  for (int i = 0; i < 2000 && alice.room->remote_participants().size() < 2; ++i) std::this_thread::sleep_for(5ms);
  for (int i = 0; i < 2000 && bob.room->remote_participants().size() < 2; ++i) std::this_thread::sleep_for(5ms);
  register_method(*alice.room, "echo", [](RpcInvocation i) -> asio::awaitable<RpcResult> { co_return i.payload; });

  // A request stream past the callee's limit: refused with 1402, not read to its end.
  auto too_big = call(*bob.room, PerformRpcParams{"alice", "echo", std::string(200'000, 'x'), 10s, RpcRequestForm::Stream});
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().code, 1402u) << too_big.error().message;

  // Answers and acknowledgements for calls nobody made: logged and dropped, while a real
  // call is waiting for its answer.
  lp::RpcResponse stray;
  stray.request_id = "no-such-call";
  stray.value = lp::RpcResponse::Payload{std::string("boo")};
  // Success here means that the packet left mallory. Its lack of effect shows later, when the real
  // call and the final echo give the right answers.
  ASSERT_TRUE(publish_raw(*mallory.room, lp::DataPacket::RpcResponse{stray}, {"alice"}));
  ASSERT_TRUE(publish_raw(*mallory.room, lp::DataPacket::RpcAck{lp::RpcAck{"no-such-call"}}, {"alice"}));
  // The answer comes after 1.5 s, which leaves the call open while the stream packets below are
  // sent.
  register_method(*bob.room, "slowish", [](RpcInvocation) -> asio::awaitable<RpcResult> {
    co_await zorv_rt::sleep(1500ms);
    co_return std::string("genuine");
  });
  auto pending = rt_.handle().spawn(alice.room->perform_rpc(PerformRpcParams{"bob", "slowish", "", 20s, RpcRequestForm::Packet}),
                                    "call");
  for (int i = 0; i < 500 && alice.room->rpc_client().pending_count() < 1; ++i) std::this_thread::sleep_for(10ms);

  // Stream parts out of order, repeated, or without a header.
  const std::string id = data_stream::new_stream_id();
  // A header without inline content, so the 6 bytes it promises must come from the chunks "abc"
  // and "def".
  lp::DataStreamHeader header;
  header.stream_id = id;
  header.topic = "hostile";
  header.mime_type = "text/plain";
  header.total_length = 6;
  header.content_header = lp::DataStreamHeader::TextHeader{lp::TextHeader{}};
  // Takes the stream id and index as arguments so that a packet can be given a wrong one.
  auto chunk = [&](std::string sid, std::uint64_t index, std::string content) {
    lp::DataStreamChunk c;
    c.stream_id = std::move(sid);
    c.chunk_index = index;
    c.content.assign(content.begin(), content.end());
    return lp::DataPacket::StreamChunk{std::move(c)};
  };
  lp::DataStreamTrailer trailer;
  trailer.stream_id = id;
  lp::DataStreamTrailer orphan;
  orphan.stream_id = "never-opened";
  // A trailer and a chunk for a stream that no header announced; there is nothing to attach them
  // to.
  ASSERT_TRUE(publish_raw(*mallory.room, lp::DataPacket::StreamTrailer{orphan}, {"alice"}));
  ASSERT_TRUE(publish_raw(*mallory.room, chunk("never-opened", 0, "zzz"), {"alice"}));
  // Alice should take index 0 "abc", drop its repeat, drop bob's index 1 because the stream is
  // mallory's, then take mallory's index 1 "def". Were the repeat kept the text would grow, and
  // were bob's chunk kept it could read "abcBOB".
  ASSERT_TRUE(publish_raw(*mallory.room, lp::DataPacket::StreamHeader{header}, {"alice"}));
  ASSERT_TRUE(publish_raw(*mallory.room, chunk(id, 0, "abc"), {"alice"}));
  ASSERT_TRUE(publish_raw(*mallory.room, chunk(id, 0, "abc"), {"alice"}));  // repeated: dropped
  ASSERT_TRUE(publish_raw(*bob.room, chunk(id, 1, "BOB"), {"alice"}));      // not bob's stream: dropped
  ASSERT_TRUE(publish_raw(*mallory.room, chunk(id, 1, "def"), {"alice"}));
  ASSERT_TRUE(publish_raw(*mallory.room, lp::DataPacket::StreamTrailer{trailer}, {"alice"}));
  std::shared_ptr<data_stream::StreamReader> reader;
  ASSERT_TRUE(wait_for(alice.events, [&](const RoomEvent& e) {
    auto* o = std::get_if<RoomEvent::TextStreamOpened>(&e.event);
    if (o && o->topic == "hostile") reader = o->reader;
    return o && o->topic == "hostile";
  }));
  auto text = rt_.block_on(reader->read_all());
  ASSERT_TRUE(text) << text.error().message();
  // Exactly the 6 bytes announced in the header, none of them repeated or from bob.
  EXPECT_EQ(*text, "abcdef");

  // A gap ends the stream with a clear error.
  auto gap_header = header;
  // A new id makes this a separate stream, independent of the one just finished.
  gap_header.stream_id = data_stream::new_stream_id();
  gap_header.topic = "gappy";
  ASSERT_TRUE(publish_raw(*mallory.room, lp::DataPacket::StreamHeader{gap_header}, {"alice"}));
  // Index 1 comes first where 0 is due.
  ASSERT_TRUE(publish_raw(*mallory.room, chunk(gap_header.stream_id, 1, "def"), {"alice"}));
  ASSERT_TRUE(wait_for(alice.events, [&](const RoomEvent& e) {
    auto* o = std::get_if<RoomEvent::TextStreamOpened>(&e.event);
    if (o && o->topic == "gappy") reader = o->reader;
    return o && o->topic == "gappy";
  }));
  // The header alone opens the stream, so the gap shows up as an error when reading and not as a
  // stream that fails to open.
  auto broken = rt_.block_on(reader->read_all());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "expected chunk index to be exactly one more than the previous");

  // The waiting call got bob's answer, untouched by the strays.
  auto genuine = rt_.block_on(pending.join());
  // As with the earlier spawned calls, the task's result is checked before the call's own.
  ASSERT_TRUE(genuine);
  ASSERT_TRUE(*genuine) << (*genuine).error().message;
  EXPECT_EQ(**genuine, "genuine");

  // After all of it the room still answers and delivers.
  auto after = call(*bob.room, PerformRpcParams{"alice", "echo", "still here", 10s, std::nullopt});
  ASSERT_TRUE(after) << after.error().message;
  // Alice's handler was also the target of the refused request; the refusal must not have disabled
  // it.
  EXPECT_EQ(*after, "still here");
  EXPECT_EQ(alice.room->connection_state(), ConnectionState::Connected);
  close(*alice.room);
  close(*bob.room);
  close(*mallory.room);
}

// The sender picks one form for all receivers of a stream. Alice sends the same text once to a
// mixed audience and once to a capable one, and the headers show which form she chose.
TEST_F(RoomDataTest, StreamsGoInlineAndCompressedOnlyWhenEveryReceiverReadsThem) {
  auto alice = join("alice");
  auto bob = join("bob");
  auto old_options = options();
  // Makes dave announce the older client protocol, which alice then sees as 1, where bob's is 2.
  old_options.engine.session.signal_options.legacy_client_protocol = true;
  auto dave = join("dave", old_options);
  // Alice can only take dave's older protocol into account once she knows he is there, so the test
  // waits until all three rooms see the other two.
  for (auto* r : {&alice, &bob, &dave})
    for (int i = 0; i < 2000 && r->room->remote_participants().size() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(alice.room->client_protocol_of("dave"), 1);

  // So repetitive that DEFLATE makes it small enough to go inline, which lets a single text show
  // both features at once.
  const std::string text(50'000, 'z');
  // Waits for the stream with this topic, reads it and returns its header. One wait catches both
  // events because the header is announced before the stream opens. The result is empty if no
  // header came, and the callers check for that.
  auto header_at = [&](Room::Connected& at, const std::string& topic) {
    std::optional<lp::DataStreamHeader> header;
    std::shared_ptr<data_stream::StreamReader> reader;
    EXPECT_TRUE(wait_for(at.events, [&](const RoomEvent& e) {
      if (auto* h = std::get_if<RoomEvent::StreamHeaderReceived>(&e.event); h && h->header.topic == topic)
        header = h->header;
      auto* o = std::get_if<RoomEvent::TextStreamOpened>(&e.event);
      if (o && o->topic == topic) reader = o->reader;
      return o && o->topic == topic;
    })) << topic;
    // A failed EXPECT does not leave the function, so the reader can still be null here.
    if (reader) {
      auto got = rt_.block_on(reader->read_all());
      // Whatever form was used on the wire, the reader must deliver the same plain text.
      EXPECT_TRUE(got && *got == text) << topic;
    }
    return header;
  };
  // To everyone: dave reads neither inline content nor DEFLATE, so nobody gets them.
  ASSERT_TRUE(rt_.block_on(alice.room->send_text(text, {.topic = "everyone"})));
  // Bob could read the better form, yet he must receive the plain one as well, since the stream
  // was addressed to both.
  for (auto* at : {&bob, &dave}) {
    auto h = header_at(*at, "everyone");
    ASSERT_TRUE(h);
    EXPECT_FALSE(h->inline_content);
    EXPECT_EQ(h->compression, lp::DataStreamCompression::None);
  }
  // To bob alone: inline and compressed.
  ASSERT_TRUE(rt_.block_on(alice.room->send_text(text, {.topic = "bob only", .destination_identities = {"bob"}})));
  // With dave not among the destinations, his older protocol must no longer hold the stream back.
  auto h = header_at(bob, "bob only");
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->inline_content);
  EXPECT_EQ(h->compression, lp::DataStreamCompression::DeflateRaw);
  close(*alice.room);
  close(*bob.room);
  close(*dave.room);
}

}  // namespace
}  // namespace livekit::room
