#include <gtest/gtest.h>

#include "protocol/codec.h"
#include "rtc_engine/incoming_data.h"
#include "rtc_engine/rtc_session.h"

namespace livekit::rtc_engine {
namespace {

namespace lp = livekit_protocol;
using namespace std::chrono_literals;

// A clock that moves only when a test changes `now`. The function it hands out refers back to this
// object, so the clock must be declared before, and outlive, whatever uses it.
struct TestClock {
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(1000s);
  WallClock fn() {
    return [this] { return now; };
  }
};

// The sequence is kept per sid, so tests vary `sid` and `seq` while the identity stays "alice". A
// `seq` of 0 opts out of the duplicate check.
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
  // Trace: 5 is new and recorded; the second 5 and then 4 are not above it and are dropped; 6 is
  // higher and passes.
  for (uint32_t seq : {5u, 5u, 4u, 6u}) accepted.push_back(seen.accept(packet("PA_a", seq)));
  EXPECT_EQ(accepted, (std::vector<bool>{true, false, false, true}));
  EXPECT_TRUE(seen.accept(packet("PA_b", 1))) << "per sender";
  // 31 s exceeds the 30 s lifetime, so the recorded 6 is forgotten and the lower 5 passes again.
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
  // The largest 32-bit value, after which a sender's counter wraps to 0. The 0 passes unchecked
  // and leaves the maximum on record, so the 1 that follows is refused.
  EXPECT_TRUE(seen.accept(packet("PA_a", 4294967295u)));
  EXPECT_TRUE(seen.accept(packet("PA_a", 0))) << "a wrap to 0 skips the check";
  EXPECT_FALSE(seen.accept(packet("PA_a", 1))) << "1 after the maximum is older until the entry expires";
}

TEST(TtlMapTest, SweepAndClockAnomaly) {
  TestClock clock;
  TtlMap<int> map(30s, clock.fn());
  map.set("a", 1);
  // The clock starts at 1000 s, so "a" lives until 1030 and "b", set at 1020, until 1050. Half the
  // lifetime is 15 s, which both 20 s steps exceed; the set at 1040 therefore removes "a" alone
  // and leaves "b" and "c".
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
  // Setting the clock back blocks the new entry but costs the existing ones nothing.
  EXPECT_EQ(map.get("b"), 2);
}

TEST(IncomingDataTest, TextUndecodableDuplicateAndValueless) {
  ReliableSequences seen;
  // The text flag is rejected before the sequence is recorded: the same packet, sequence 1, is
  // still accepted as new further down.
  auto text = receive_data_packet(bytes_of(packet("PA_a", 1)), false, DataPacketKind::Reliable, seen);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().to_string(), "internal error: text messages aren't supported");

  // Every byte has the high bit set, which in protobuf means the number continues, so the first
  // field tag never ends and decoding must fail.
  std::vector<uint8_t> junk = {0xff, 0xff, 0xff};
  auto bad = receive_data_packet(junk, true, DataPacketKind::Reliable, seen);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("internal error: failed to decode data packet: ")) << bad.error().to_string();

  // The result has two layers: an error for input that cannot be read, and an empty optional for a
  // packet dropped on purpose. Hence the double test.
  auto first = receive_data_packet(bytes_of(packet("PA_a", 1)), true, DataPacketKind::Reliable, seen);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->sender_sid, "PA_a");
  EXPECT_EQ((*first)->sender_identity, "alice");
  auto again = receive_data_packet(bytes_of(packet("PA_a", 1)), true, DataPacketKind::Reliable, seen);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "dropped";
  // Sequence 1 from this sender is already on record, yet both copies pass as lossy.
  auto lossy1 = receive_data_packet(bytes_of(packet("PA_a", 1)), true, DataPacketKind::Lossy, seen);
  auto lossy2 = receive_data_packet(bytes_of(packet("PA_a", 1)), true, DataPacketKind::Lossy, seen);
  EXPECT_TRUE(lossy1 && *lossy1 && lossy2 && *lossy2) << "lossy packets are never checked";

  // Sequence 0 keeps the duplicate check out of it, so the empty result can only come from the
  // absent value. It counts as a drop, not as an error.
  lp::DataPacket empty = packet("PA_a", 0);
  empty.value.reset();
  auto valueless = receive_data_packet(bytes_of(empty), true, DataPacketKind::Reliable, seen);
  ASSERT_TRUE(valueless);
  EXPECT_FALSE(*valueless);
}

// A sid without the participant prefix is no sid: the packet is still delivered.
TEST(IncomingDataTest, SidsWithoutThePrefixAreAbsent) {
  ReliableSequences seen;
  // Covers an empty sid, one cut short of the underscore, another object's prefix, and the wrong
  // case. Sequence 0 again avoids drops between rounds.
  for (std::string sid : {"", "PA", "TR_x", "pa_x", "X"}) {
    auto r = receive_data_packet(bytes_of(packet(sid, 0)), true, DataPacketKind::Reliable, seen);
    ASSERT_TRUE(r && *r) << sid;
    EXPECT_FALSE((*r)->sender_sid) << sid;
  }
  // The prefix on its own is enough; nothing needs to follow it.
  EXPECT_EQ(participant_sid("PA_"), "PA_");
}

// A cryptor that "encrypts" by reversing bytes, and records who it opened packets for.
struct ReversingCryptor final : DataPacketCryptor {
  bool fail = false;
  std::vector<std::string> opened_for;
  EncryptionType encryption_type() const override { return EncryptionType::Gcm; }
  // Reversing is its own inverse, so decrypt gives back exactly what was sealed here.
  std::expected<EncryptedPayload, std::string> encrypt(const std::vector<uint8_t>& plain, const std::string&) override {
    return EncryptedPayload{std::vector<uint8_t>(plain.rbegin(), plain.rend()), {1, 2, 3}, 0};
  }
  std::optional<std::vector<uint8_t>> decrypt(const std::vector<uint8_t>& data, const std::vector<uint8_t>&, uint32_t,
                                              const std::string& sender) override {
    // Recorded before the failure switch is looked at, so failed attempts are listed too.
    opened_for.push_back(sender);
    if (fail) return std::nullopt;
    return std::vector<uint8_t>(data.rbegin(), data.rend());
  }
};

// Runs one value through data_packet_event as if the server had stamped it with "alice" and
// PA_alice. The outer encryption type is None, so any other type in an event must come from the
// encrypted packet itself.
std::optional<SessionEvent> event_of(lp::DataPacket::Value value, DataPacketCryptor* cryptor = nullptr,
                                     std::optional<std::string> sid = std::string("PA_alice")) {
  return data_packet_event(DataPacketKind::Reliable, std::move(sid), "alice", std::move(value), EncryptionType::None,
                           cryptor);
}

// Every kind becomes its event with the sender the server stamped; what a payload says of
// its own sender is never used.
TEST(IncomingDataTest, EveryKindBecomesItsEventWithTheStampedSender) {
  lp::UserPacket user;
  user.participant_identity = "mallory";
  user.participant_sid = "PA_mallory";
  user.payload = {1, 2};
  user.topic = "t";
  auto data = event_of(lp::DataPacket::User{user});
  ASSERT_TRUE(data);
  auto& d = std::get<SessionEvent::Data>(data->event);
  EXPECT_EQ(d.participant_identity, "alice");
  EXPECT_EQ(d.participant_sid, "PA_alice");
  EXPECT_EQ(d.topic, "t");
  EXPECT_EQ(d.payload, (std::vector<uint8_t>{1, 2}));
  // With no outer sid the payload's PA_mallory is taken as a fallback. The identity has no such
  // fallback in this test.
  auto own_sid = event_of(lp::DataPacket::User{user}, nullptr, std::nullopt);
  EXPECT_EQ(std::get<SessionEvent::Data>(own_sid->event).participant_sid, "PA_mallory")
      << "the packet's own sid only when the outer one is not a participant sid";

  lp::SipDtmf dtmf;
  dtmf.code = 5;
  // The numeric code alone does not produce a digit; the event's digit stays absent until the
  // packet carries one.
  auto sip = event_of(lp::DataPacket::SipDtmf{dtmf});
  EXPECT_EQ(std::get<SessionEvent::SipDTMF>(sip->event).digit, std::nullopt);
  EXPECT_EQ(std::get<SessionEvent::SipDTMF>(sip->event).participant_identity, "alice");
  dtmf.digit = "5";
  EXPECT_EQ(std::get<SessionEvent::SipDTMF>(event_of(lp::DataPacket::SipDtmf{dtmf})->event).digit, "5");

  lp::Transcription t;
  // The exception to the stamped sender: a transcription names whose speech it is, which need not
  // be the participant who sent it.
  t.transcribed_participant_identity = "bob";
  t.track_id = "TR_1";
  t.segments.push_back({"s1", "hello", 10, 20, true, "en"});
  auto tr = std::get<SessionEvent::Transcription>(event_of(lp::DataPacket::Transcription{t})->event);
  EXPECT_EQ(tr.participant_identity, "bob") << "the transcribed participant";
  EXPECT_EQ(tr.track_sid, "TR_1");
  ASSERT_EQ(tr.segments.size(), 1u);
  EXPECT_EQ(tr.segments[0].text, "hello");
  EXPECT_EQ(tr.segments[0].end_time, 20u);
  EXPECT_TRUE(tr.segments[0].final);

  lp::ChatMessage chat;
  chat.id = "c1";
  chat.message = "hi";
  chat.timestamp = 7;
  auto c = std::get<SessionEvent::ChatMessage>(event_of(lp::DataPacket::ChatMessage{chat})->event);
  EXPECT_EQ(c.participant_identity, "alice");
  EXPECT_EQ(c.message.message, "hi");
  EXPECT_EQ(c.message.timestamp, 7);

  lp::RpcRequest request;
  request.id = "r1";
  request.method = "m";
  request.payload = "p";
  request.response_timeout_ms = 2500;
  request.version = 1;
  auto rq = std::get<SessionEvent::RpcRequest>(event_of(lp::DataPacket::RpcRequest{request})->event);
  EXPECT_EQ(rq.caller_identity, "alice");
  EXPECT_EQ(rq.response_timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(rq.method, "m");

  auto ack = std::get<SessionEvent::RpcAck>(event_of(lp::DataPacket::RpcAck{lp::RpcAck{"r1"}})->event);
  EXPECT_EQ(ack.request_id, "r1");
  EXPECT_EQ(ack.responder_identity, "alice");

  lp::DataStreamHeader header;
  header.stream_id = "s";
  auto h = std::get<SessionEvent::DataStreamHeader>(event_of(lp::DataPacket::StreamHeader{header})->event);
  EXPECT_EQ(h.participant_identity, "alice");
  EXPECT_EQ(h.header.stream_id, "s");
  lp::DataStreamChunk chunk;
  chunk.stream_id = "s";
  EXPECT_TRUE(std::holds_alternative<SessionEvent::DataStreamChunk>(event_of(lp::DataPacket::StreamChunk{chunk})->event));
  lp::DataStreamTrailer trailer;
  trailer.stream_id = "s";
  EXPECT_TRUE(
      std::holds_alternative<SessionEvent::DataStreamTrailer>(event_of(lp::DataPacket::StreamTrailer{trailer})->event));

  // Speaker and metrics packets have no session event, so they yield nothing.
  EXPECT_FALSE(event_of(lp::DataPacket::Speaker{}));
  EXPECT_FALSE(event_of(lp::DataPacket::Metrics{}));
}

TEST(IncomingDataTest, RpcResponseValues) {
  // Expected outcome for one form of response: either `payload` or `code` is set, not both. An
  // empty `data` means the error's data is not compared.
  struct Case {
    std::optional<std::variant<lp::RpcResponse::Payload, lp::RpcResponse::Error, lp::RpcResponse::CompressedPayload>> value;
    std::optional<std::string> payload;
    std::optional<uint32_t> code;
    std::string data;
  };
  lp::RpcError error;
  error.code = 1401;
  error.message = "nope";
  // The sender's own error passes through with its code, 1401. A compressed or missing value
  // cannot be handed on, so it becomes a local error 1500 that still completes the request.
  std::vector<Case> cases = {
      {lp::RpcResponse::Payload{"ok"}, "ok", std::nullopt, ""},
      {lp::RpcResponse::Error{error}, std::nullopt, 1401u, ""},
      {lp::RpcResponse::CompressedPayload{lp::Bytes{1}}, std::nullopt, 1500u, "Compressed RPC responses are not supported"},
      {std::nullopt, std::nullopt, 1500u, "RPC response carried no value"},
  };
  for (auto& c : cases) {
    lp::RpcResponse response;
    response.request_id = "r";
    response.value = c.value;
    auto r = std::get<SessionEvent::RpcResponse>(event_of(lp::DataPacket::RpcResponse{response})->event);
    EXPECT_EQ(r.payload, c.payload);
    EXPECT_EQ(r.error.has_value(), c.code.has_value());
    if (r.error && c.code) {
      EXPECT_EQ(r.error->code, *c.code);
      // Both 1500 cases share this message, so only the data text tells them apart.
      if (*c.code == 1500) EXPECT_EQ(r.error->message, "Application error in method handler");
      if (!c.data.empty()) EXPECT_EQ(r.error->data, c.data);
    }
  }
}

// Seals a payload the way ReversingCryptor does, by storing the encoded bytes backwards. The type
// is a raw number so that tests can pass values the enum does not name.
lp::DataPacket::Value encrypted(const lp::EncryptedPacketPayload& payload, int32_t type) {
  auto plain = payload.encode();
  lp::EncryptedPacket e;
  e.encryption_type = static_cast<lp::Encryption::Type>(type);
  e.encrypted_value.assign(plain.rbegin(), plain.rend());
  e.iv = {1, 2, 3};
  return lp::DataPacket::EncryptedPacket{e};
}

TEST(IncomingDataTest, EncryptedPacketsAreOpenedWithTheSendersKeysOrDropped) {
  lp::ChatMessage chat;
  chat.message = "secret";
  lp::EncryptedPacketPayload payload;
  payload.value = lp::EncryptedPacketPayload::ChatMessage{chat};

  EXPECT_FALSE(event_of(encrypted(payload, 1))) << "no cryptor: dropped";

  ReversingCryptor cryptor;
  auto opened = event_of(encrypted(payload, 1), &cryptor);
  ASSERT_TRUE(opened);
  auto& c = std::get<SessionEvent::ChatMessage>(opened->event);
  EXPECT_EQ(c.message.message, "secret");
  // The key is chosen by the stamped sender identity, one call for the one packet.
  EXPECT_EQ(cryptor.opened_for, (std::vector<std::string>{"alice"}));

  lp::UserPacket user;
  user.payload = {9};
  lp::EncryptedPacketPayload user_payload;
  user_payload.value = lp::EncryptedPacketPayload::User{user};
  // An unknown type does not stop the packet from being opened; it affects only what the event
  // reports.
  auto odd_type = event_of(encrypted(user_payload, 7), &cryptor);
  EXPECT_EQ(std::get<SessionEvent::Data>(odd_type->event).encryption_type, EncryptionType::None) << "types above 2 read as 0";
  auto gcm = event_of(encrypted(user_payload, 1), &cryptor);
  EXPECT_EQ(std::get<SessionEvent::Data>(gcm->event).encryption_type, EncryptionType::Gcm);

  lp::EncryptedPacketPayload empty;
  EXPECT_FALSE(event_of(encrypted(empty, 1), &cryptor)) << "a payload without a value";
  lp::EncryptedPacket junk;
  // These bytes read the same reversed, so decryption succeeds and it is the decoding afterwards
  // that fails.
  junk.encrypted_value = {0xff, 0xff, 0xff};
  EXPECT_FALSE(event_of(lp::DataPacket::EncryptedPacket{junk}, &cryptor)) << "undecodable plaintext";
  // The same payload opened fine above, so the failed decryption is the only thing that can make
  // this one vanish.
  cryptor.fail = true;
  EXPECT_FALSE(event_of(encrypted(payload, 1), &cryptor)) << "decryption failed";
}

}  // namespace
}  // namespace livekit::rtc_engine
