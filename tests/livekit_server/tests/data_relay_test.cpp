// Every kind of data packet goes through the server to the participants it is for, on the
// channel it came on, with the sender the server knows written over a forged one.
#include <thread>

#include "server_fixture.h"

namespace media_server_test {
namespace {

using namespace std::chrono_literals;

lp::Bytes bytes_of(const std::string& text) { return lp::Bytes(text.begin(), text.end()); }

// One value of each kind a client may send.
std::vector<lp::DataPacket::Value> every_kind() {
  // The user packet has a sender field of its own, forged here as well, so the test covers the
  // inner name besides the one on the outer packet.
  lp::UserPacket user;
  user.payload = bytes_of("hello");
  user.topic = "greetings";
  user.participant_identity = "mallory";
  lp::ChatMessage chat;
  chat.id = "chat-1";
  chat.message = "hi all";
  lp::Transcription transcription;
  transcription.transcribed_participant_identity = "alice";
  transcription.segments.push_back(lp::TranscriptionSegment{"seg-1", "words", 0, 10, true, "en"});
  lp::SipDtmf dtmf{5, "5"};
  lp::RpcRequest request;
  request.id = "rpc-1";
  request.method = "greet";
  request.payload = "{}";
  lp::RpcAck ack{"rpc-1"};
  lp::RpcResponse response;
  response.request_id = "rpc-1";
  response.value = lp::RpcResponse::Payload{"ok"};
  lp::DataStreamHeader header;
  header.stream_id = "stream-1";
  header.topic = "files";
  header.content_header = lp::DataStreamHeader::ByteHeader{lp::ByteHeader{"a.bin"}};
  lp::DataStreamChunk chunk;
  chunk.stream_id = "stream-1";
  chunk.content = bytes_of("part");
  lp::DataStreamTrailer trailer;
  trailer.stream_id = "stream-1";
  lp::EncryptedPacket sealed;
  sealed.encryption_type = lp::Encryption::Type::Gcm;
  // Twelve bytes, the usual nonce length for GCM. The content is plain text standing in for
  // ciphertext, which is enough because the test compares bytes and decrypts nothing.
  sealed.iv = bytes_of("123456789012");
  sealed.encrypted_value = bytes_of("ciphertext");
  lp::MetricsBatch metrics;
  metrics.timestamp_ms = 42;
  // The order matters to the first test, which takes index 1, the chat message, for its lossy
  // packet.
  return {lp::DataPacket::User{user},           lp::DataPacket::ChatMessage{chat},
          lp::DataPacket::Transcription{transcription}, lp::DataPacket::SipDtmf{dtmf},
          lp::DataPacket::RpcRequest{request},  lp::DataPacket::RpcAck{ack},
          lp::DataPacket::RpcResponse{response}, lp::DataPacket::StreamHeader{header},
          lp::DataPacket::StreamChunk{chunk},   lp::DataPacket::StreamTrailer{trailer},
          lp::DataPacket::EncryptedPacket{sealed}, lp::DataPacket::Metrics{metrics}};
}

// Wraps a value in a packet that claims to come from "mallory". The tests send it as it is, and
// the first one also uses it as the base of the packet it expects, so the two differ just where
// the test changes them.
lp::DataPacket forged(lp::DataPacket::Value value, bool reliable, uint32_t sequence,
                      std::vector<std::string> destinations) {
  lp::DataPacket packet;
  packet.kind = lp::DataPacket::kind_for(reliable);
  packet.participant_identity = "mallory";
  packet.participant_sid = "PA_forged";
  packet.destination_identities = std::move(destinations);
  packet.value = std::move(value);
  packet.sequence = sequence;
  return packet;
}

class DataRelayTest : public ServerFixture {};

// Alice sends each kind to bob alone, with carol in the room as the one who must not hear it. A
// second part sends one lossy packet without destinations and checks that it reaches both of them
// but does not come back to alice.
TEST_F(DataRelayTest, EveryKindReachesOnlyThoseNamedWithTheSenderStamped) {
  auto a = joined("alice");
  auto b = joined("bob");
  auto c = joined("carol");
  const auto kinds = every_kind();
  // Sequence numbers start at 1 and follow the index, so the twelve kinds carry 1 to 12 and the
  // expected packet can be rebuilt from `i`.
  for (uint32_t i = 0; i < kinds.size(); ++i) ASSERT_TRUE(a->send_packet(true, forged(kinds[i], true, i + 1, {"bob"})));
  ASSERT_TRUE(b->wait_received(true, kinds.size()));
  auto got = b->received(true);
  // An exact count catches duplicates and also guards the indexing of `got` below.
  ASSERT_EQ(got.size(), kinds.size());
  const std::string alice_sid = sid_of("alice");
  for (size_t i = 0; i < kinds.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(got[i].value);
    // Starts from the forged packet and puts in the sender the server should write: identity and
    // sid outside, and both again inside a user packet.
    lp::DataPacket expected = forged(kinds[i], true, i + 1, {"bob"});
    expected.participant_identity = "alice";
    expected.participant_sid = alice_sid;
    if (auto* user = std::get_if<lp::DataPacket::User>(&*expected.value)) {
      user->value.participant_identity = "alice";
      user->value.participant_sid = alice_sid;
    }
    // Comparing the encoded bytes covers the fields no line here names, such as the sequence, the
    // destinations and the payload.
    EXPECT_EQ(lp::encode(got[i]), lp::encode(expected)) << "only the sender changes on the way";
  }
  // There is no event to wait for when nothing should arrive, so a stray packet gets a moment to
  // show up before the check.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(c->received(true).empty()) << "carol was not named";

  // Lossy packets stay lossy and, naming nobody, reach everyone else.
  ASSERT_TRUE(a->send_packet(false, forged(kinds[1], false, 0, {})));
  ASSERT_TRUE(b->wait_received(false, 1));
  ASSERT_TRUE(c->wait_received(false, 1));
  EXPECT_EQ(c->received(false)[0].participant_identity, "alice");
  EXPECT_EQ(c->received(false)[0].kind, lp::DataPacket::Kind::Lossy);
  // Bob and carol already have their copies by now, so an echo to alice would have been sent at
  // about the same time.
  EXPECT_TRUE(a->received(false).empty());
}

// Older clients address user data by sid inside the user packet.
TEST_F(DataRelayTest, UserDataAddressedBySidReachesThatParticipantAndUnknownSidsNobody) {
  // Sends three packets that differ in destination_sids: carol's sid, a sid nobody has, and none.
  // Carol should end with two packets and bob with one. The outer destination list stays empty
  // throughout, so the sids alone decide.
  auto a = joined("alice");
  auto b = joined("bob");
  auto c = joined("carol");
  lp::UserPacket user;
  user.payload = bytes_of("for carol");
  user.destination_sids = {sid_of("carol")};
  ASSERT_TRUE(a->send_packet(true, forged(lp::DataPacket::User{user}, true, 1, {})));
  user.payload = bytes_of("for nobody");
  // An unknown sid must not be treated like an empty list, or this packet would go to everybody.
  user.destination_sids = {"PA_gone"};
  ASSERT_TRUE(a->send_packet(true, forged(lp::DataPacket::User{user}, true, 2, {})));
  user.payload = bytes_of("for all");
  user.destination_sids.clear();
  ASSERT_TRUE(a->send_packet(true, forged(lp::DataPacket::User{user}, true, 3, {})));
  ASSERT_TRUE(c->wait_received(true, 2));
  ASSERT_TRUE(b->wait_received(true, 1));
  // The waits above return once enough packets are in; the pause lets a wrongly delivered extra
  // one arrive before the exact counts below.
  std::this_thread::sleep_for(100ms);
  // Expects a user packet: the value must be set, and std::get throws if it holds another kind.
  auto text = [](const lp::DataPacket& p) {
    auto& payload = std::get<lp::DataPacket::User>(*p.value).value.payload;
    return std::string(payload.begin(), payload.end());
  };
  ASSERT_EQ(c->received(true).size(), 2u);
  // The order is checked as well: carol's packets must arrive in the order alice sent them.
  EXPECT_EQ(text(c->received(true)[0]), "for carol");
  EXPECT_EQ(text(c->received(true)[1]), "for all");
  ASSERT_EQ(b->received(true).size(), 1u);
  EXPECT_EQ(text(b->received(true)[0]), "for all");
}

}  // namespace
}  // namespace media_server_test
