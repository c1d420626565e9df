// Cross-check against libprotobuf: every record is filled by reflection on the libprotobuf
// twin (livekit_check.proto), with edge values (negative numbers, unnamed enumeration
// values, multi-byte texts, present-but-empty records, every one-of member in turn). Our
// decoder must read libprotobuf's bytes, libprotobuf must read ours back to an equal
// message, our round trip must give an equal record, and the bytes must match except where
// our writing differs on purpose (a one-of group written at its lowest field number).
#include <gtest/gtest.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/message_differencer.h>

#include "tests/protocol/livekit_check.pb.h"
#include "protocol/codec.h"
#include "test_bytes.h"

namespace livekit_protocol {
namespace {

namespace pb = google::protobuf;
using testing::hex;

// Mixes the seed, the position in the record and the field number into one value, so neighbouring
// fields and elements differ and a swapped field shows up. Seed 1, salt 0, field 3 gives 131 + 0 +
// 3 = 134.
std::uint64_t base(int seed, int salt, const pb::FieldDescriptor* f) {
  return static_cast<std::uint64_t>(seed) * 131 + static_cast<std::uint64_t>(salt) * 17 + f->number();
}

std::string text_value(int seed, int salt, const pb::FieldDescriptor* f) {
  // Salt 0 is kept only along singular fields from the top record, so list elements and map keys,
  // whose salt is at least 1, are not emptied here.
  if (seed % 3 == 0 && salt == 0) return "";
  std::string s = "t" + std::to_string(base(seed, salt, f));
  if (seed % 2) s += "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // é€😀
  // The explicit length is needed because the literal starts with a zero byte. These bytes are not
  // valid UTF-8, so they go only into bytes fields and not into string fields.
  if (f->type() == pb::FieldDescriptor::TYPE_BYTES) s += std::string("\x00\xff\x80", 3);
  return s;
}

int enum_value(int seed, int salt, const pb::FieldDescriptor* f) {
  if (seed % 7 == 6) return -1;  // ten bytes on the wire
  // The two extra steps in the modulus reach past the number of named values. An enumeration with
  // three values numbered from 0 gets 0 to 4, so 3 and 4 have no name and must still survive the
  // round trip.
  return static_cast<int>(base(seed, salt, f) % (f->enum_type()->value_count() + 2));
}

// Declared ahead because set_one and populate call each other for nested records.
void populate(pb::Message& m, int seed, int salt);

// Sets a singular field, or appends one element when add is true. The value depends only on seed,
// salt and field, so a failing seed can be repeated exactly. It must return void because FAIL()
// returns from the function.
void set_one(pb::Message& m, const pb::FieldDescriptor* f, int seed, int salt, bool add) {
  const pb::Reflection* r = m.GetReflection();
  std::uint64_t v = base(seed, salt, f);
  using C = pb::FieldDescriptor;
  switch (f->cpp_type()) {
    case C::CPPTYPE_INT32: {
      // Negating in 64 bits before narrowing keeps the sign change out of unsigned arithmetic.
      // Seed 0, salt 0, field 3 gives -3.
      auto x = static_cast<std::int32_t>(seed % 4 == 0 ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v));
      add ? r->AddInt32(&m, f, x) : r->SetInt32(&m, f, x);
      break;
    }
    case C::CPPTYPE_INT64: {
      // The multiplier pushes the value beyond 32 bits, which a decoder that narrows too early
      // would lose: seed 1, salt 0, field 3 gives -134 * 1000000007 = -134000000938.
      std::int64_t x = seed % 4 == 1 ? -static_cast<std::int64_t>(v) * 1000000007 : static_cast<std::int64_t>(v);
      add ? r->AddInt64(&m, f, x) : r->SetInt64(&m, f, x);
      break;
    }
    case C::CPPTYPE_UINT32: {
      // Adding at most 15 to 0xfffffff0 stays within 0xffffffff, so the sum covers the top of the
      // range without wrapping.
      auto x = static_cast<std::uint32_t>(seed % 4 == 2 ? 0xfffffff0u + v % 16 : v);
      add ? r->AddUInt32(&m, f, x) : r->SetUInt32(&m, f, x);
      break;
    }
    case C::CPPTYPE_UINT64: {
      // Sets the top bit, so the varint needs its full ten bytes and a signed reading would come
      // out negative.
      std::uint64_t x = seed % 4 == 3 ? (std::uint64_t{1} << 63) + v : v;
      add ? r->AddUInt64(&m, f, x) : r->SetUInt64(&m, f, x);
      break;
    }
    case C::CPPTYPE_BOOL: {
      bool x = (v + seed) % 3 != 0;
      add ? r->AddBool(&m, f, x) : r->SetBool(&m, f, x);
      break;
    }
    case C::CPPTYPE_FLOAT: {
      // Steps of a quarter are exact in a float at this size, so equality after the round trip is
      // a fair test. Seed 1, salt 0, field 3 gives 134 * 0.25 - 3 = 30.5.
      float x = seed % 5 == 0 ? 0.0f : static_cast<float>(v) * 0.25f - 3.0f;
      add ? r->AddFloat(&m, f, x) : r->SetFloat(&m, f, x);
      break;
    }
    case C::CPPTYPE_ENUM: {
      int x = enum_value(seed, salt, f);
      // The calls ending in EnumValue take a plain number. AddEnum and SetEnum want a descriptor
      // of a named value and could not store the unnamed ones.
      add ? r->AddEnumValue(&m, f, x) : r->SetEnumValue(&m, f, x);
      break;
    }
    case C::CPPTYPE_STRING: {
      std::string x = text_value(seed, salt, f);
      add ? r->AddString(&m, f, x) : r->SetString(&m, f, x);
      break;
    }
    case C::CPPTYPE_MESSAGE: {
      // Both calls make the child present, even if nothing is put into it afterwards.
      pb::Message* child = add ? r->AddMessage(&m, f) : r->MutableMessage(&m, f);
      // Seeds 4, 9, 14 and so on leave the child empty. Map entries are filled regardless, because
      // two empty entries would both have the default key and collide.
      if (seed % 5 != 4 || f->is_map()) populate(*child, seed, salt);  // else present but empty
      break;
    }
    default:
      FAIL() << "unexpected field type of " << f->full_name();
  }
}

// Fills a record field by field and descends through set_one. A singular child keeps its parent's
// salt, while list elements get new ones.
void populate(pb::Message& m, int seed, int salt) {
  const pb::Descriptor* d = m.GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    // An optional proto3 field sits in a synthetic one-of in the descriptor. The "real" accessor
    // returns null for it, so it is set like an ordinary field and not treated as a choice.
    if (const pb::OneofDescriptor* o = f->real_containing_oneof()) {
      // Exactly one member of each group is set. With four members, seed 5 picks index 5 % 4 = 1,
      // so consecutive seeds walk through the group.
      if (o->field(seed % o->field_count()) != f) continue;
    }
    if (f->is_repeated()) {
      // Salts branch like a binary tree: 0 gives 1 and 2, 1 gives 3 and 4, 2 gives 5 and 6. The
      // two elements therefore differ, which also gives the two entries of a map different keys.
      for (int k = 0; k < 2; ++k) set_one(m, f, seed, salt * 2 + k + 1, true);
    } else {
      set_one(m, f, seed, salt, false);
    }
  }
}

std::string serialize(const pb::Message& m) {
  std::string out;
  {
    // The inner block matters: the coded stream hands back its unused buffer space when it is
    // destroyed, so out has its final length only after the closing brace.
    pb::io::StringOutputStream stream(&out);
    pb::io::CodedOutputStream coded(&stream);
    // Sorts map entries by key. Without it their order is unspecified and the byte comparison in
    // check_record could fail on equal records.
    coded.SetSerializationDeterministic(true);
    EXPECT_TRUE(m.SerializeToCodedStream(&coded));
  }
  return out;
}

// Whether libprotobuf, which writes one-of members in field-number order, places the
// member elsewhere than we do.
bool oneof_placed_differently(const pb::Message& m) {
  // Members numbered 2 and 3 come straight after the kind in both encodings. Higher ones are
  // written by libprotobuf after participant_identity, which is field 4. An unset value has case 0
  // and counts as placed alike.
  if (const auto* packet = dynamic_cast<const zorv_check::DataPacket*>(&m)) return packet->value_case() > 3;
  return false;
}

// Runs one seed through the whole chain: libprotobuf's bytes into our record, our bytes back into
// libprotobuf, then our bytes into our record again. The ASSERT lines leave only this function, so
// the caller has to look for failures itself.
template <class Ours, class Theirs>
void check_record(int seed) {
  Theirs theirs;
  populate(theirs, seed, 0);
  std::string theirs_bytes = serialize(theirs);

  auto ours = decode<Ours>(std::span(reinterpret_cast<const std::uint8_t*>(theirs_bytes.data()), theirs_bytes.size()));
  ASSERT_TRUE(ours.has_value()) << ours.error().message() << "\n" << theirs.DebugString();

  Bytes our_bytes = encode(*ours);
  // encoded_size is computed apart from the writing, so the two must be kept in step whenever a
  // field is added.
  EXPECT_EQ(our_bytes.size(), encoded_size(*ours));
  Theirs back;
  ASSERT_TRUE(back.ParseFromArray(our_bytes.data(), static_cast<int>(our_bytes.size())));
  std::string diff;
  pb::util::MessageDifferencer differencer;
  differencer.ReportDifferencesToString(&diff);
  EXPECT_TRUE(differencer.Compare(theirs, back)) << diff;

  auto again = decode<Ours>(our_bytes);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_TRUE(*again == *ours) << to_text(*ours);

  // Only the byte comparison is skipped for such packets; the checks on meaning above have already
  // run.
  if (!oneof_placed_differently(theirs)) {
    EXPECT_EQ(hex(our_bytes), hex(Bytes(theirs_bytes.begin(), theirs_bytes.end())));
  }
}

// A plain function pointer hides the two record types, so one parameterized test can serve all
// pairs.
struct RecordCase {
  const char* name;
  void (*check)(int seed);
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

// Relies on both namespaces spelling the record's name alike. The nested Update record does not
// fit that, so its entry at the end of the table is written out.
#define X(Name) RecordCase{#Name, &check_record<livekit_protocol::Name, zorv_check::Name>},
const RecordCase kRecords[] = {
  X(VideoLayer) \
  X(Codec) \
  X(TimedVersion) \
  X(SimulcastCodecInfo) \
  X(TrackInfo) \
  X(SimulcastCodec) \
  X(AddTrackRequest) \
  X(UpdateLocalAudioTrack) \
  X(UpdateLocalVideoTrack) \
  X(DataTrackFrameEncoding) \
  X(DataTrackSchemaEncoding) \
  X(DataTrackSchemaId) \
  X(DataTrackInfo) \
  X(PublishDataTrackRequest) \
  X(PublishDataTrackResponse) \
  X(UnpublishDataTrackRequest) \
  X(UnpublishDataTrackResponse) \
  X(DataTrackSubscriptionOptions) \
  X(UpdateDataSubscription) \
  X(PublishedDataTrack) \
  X(DataTrackSubscriberHandles) \
  X(DataBlobKey) \
  X(DataBlob) \
  X(StoreDataBlobRequest) \
  X(StoreDataBlobResponse) \
  X(GetDataBlobRequest) \
  X(GetDataBlobResponse) \
  X(Room) \
  X(ParticipantPermission) \
  X(ParticipantInfo) \
  X(ParticipantTracks) \
  X(UpdateParticipantMetadata) \
  X(IceServer) \
  X(VideoConfiguration) \
  X(DisabledCodecs) \
  X(ClientConfiguration) \
  X(ServerInfo) \
  X(JoinResponse) \
  X(ReconnectResponse) \
  X(RoomMovedResponse) \
  X(Pong) \
  X(SessionDescription) \
  X(TrickleRequest) \
  X(ParticipantUpdate) \
  X(TrackPublishedResponse) \
  X(TrackUnpublishedResponse) \
  X(TrackSubscribed) \
  X(MuteTrackRequest) \
  X(RegionInfo) \
  X(RegionSettings) \
  X(LeaveRequest) \
  X(RoomUpdate) \
  X(RequestResponse) \
  X(MediaSectionsRequirement) \
  X(SpeakerInfo) \
  X(SpeakersChanged) \
  X(ConnectionQualityInfo) \
  X(ConnectionQualityUpdate) \
  X(StreamStateInfo) \
  X(StreamStateUpdate) \
  X(SubscribedQuality) \
  X(SubscribedCodec) \
  X(SubscribedQualityUpdate) \
  X(SubscribedAudioCodec) \
  X(SubscribedAudioCodecUpdate) \
  X(SubscriptionPermissionUpdate) \
  X(SubscriptionResponse) \
  X(UpdateSubscription) \
  X(UpdateTrackSettings) \
  X(UpdateVideoLayers) \
  X(TrackPermission) \
  X(SubscriptionPermission) \
  X(DataChannelInfo) \
  X(DataChannelReceiveState) \
  X(SyncState) \
  X(SimulateScenario) \
  X(Ping) \
  X(SignalRequest) \
  X(SignalResponse) \
  X(TextHeader) \
  X(ByteHeader) \
  X(DataStreamHeader) \
  X(DataStreamChunk) \
  X(DataStreamTrailer) \
  X(RpcRequest) \
  X(RpcAck) \
  X(RpcError) \
  X(RpcResponse) \
  X(UserPacket) \
  X(ActiveSpeakerUpdate) \
  X(SipDtmf) \
  X(TranscriptionSegment) \
  X(Transcription) \
  X(Timestamp) \
  X(MetricSample) \
  X(TimeSeriesMetric) \
  X(EventMetric) \
  X(MetricsBatch) \
  X(ChatMessage) \
  X(EncryptedPacket) \
  X(DataPacket) \
  X(EncryptedPacketPayload) \
  X(ClientInfo) \
  X(ConnectionSettings) \
  X(JoinRequest) \
  X(WrappedJoinRequest) \
    RecordCase{"UpdateDataSubscription_Update",
               &check_record<UpdateDataSubscription::Update, zorv_check::UpdateDataSubscription_Update>},
};
#undef X

class CrossCheck : public ::testing::TestWithParam<RecordCase> {};

TEST_P(CrossCheck, AgreesWithLibprotobuf) {
  // Enough seeds to pass every member of the largest one-of group.
  for (int seed = 0; seed < 32; ++seed) {
    SCOPED_TRACE(seed);
    GetParam().check(seed);
    // Stops at the first failing seed, so one fault does not fill the log with up to 32 reports.
    if (::testing::Test::HasFailure()) return;
  }
}

// GoogleTest allows only letters, digits and underscores in these names and wants them unique,
// which the record names satisfy.
INSTANTIATE_TEST_SUITE_P(Records, CrossCheck, ::testing::ValuesIn(kRecords),
                         [](const auto& info) { return std::string(info.param.name); });

// Records built by hand on both sides.
TEST(CrossCheckByHand, JoinResponse) {
  livekit_protocol::JoinResponse ours;
  ours.room = livekit_protocol::Room{.sid = "RM_1", .name = "call", .turn_password = "pw"};
  ParticipantInfo me{.sid = "PA_1", .identity = "@me:h", .state = ParticipantInfo::State::Active};
  me.tracks.push_back(TrackInfo{.sid = "TR_1", .type = TrackType::Audio, .source = TrackSource::Microphone});
  me.attributes = {{"k", "v"}};
  me.capabilities = {ClientCapability::CapPacketTrailer};
  ours.participant = me;
  ours.ice_servers.push_back(livekit_protocol::IceServer{{"turn:h:3478"}, "u", "c"});
  ours.ping_interval = 5;
  ours.ping_timeout = 15;
  ours.sif_trailer = {0x4c, 0x4b};

  zorv_check::JoinResponse theirs;
  theirs.mutable_room()->set_sid("RM_1");
  theirs.mutable_room()->set_name("call");
  theirs.mutable_room()->set_turn_password("pw");
  auto* p = theirs.mutable_participant();
  p->set_sid("PA_1");
  p->set_identity("@me:h");
  p->set_state(zorv_check::ParticipantInfo::ACTIVE);
  auto* t = p->add_tracks();
  // The track's type is left unset here although our side names Audio. The comparisons below hold
  // because Audio is the zero value, which is not written.
  t->set_sid("TR_1");
  t->set_source(zorv_check::MICROPHONE);
  (*p->mutable_attributes())["k"] = "v";
  p->add_capabilities(zorv_check::CAP_PACKET_TRAILER);
  auto* ice = theirs.add_ice_servers();
  ice->add_urls("turn:h:3478");
  ice->set_username("u");
  ice->set_credential("c");
  theirs.set_ping_interval(5);
  theirs.set_ping_timeout(15);
  theirs.set_sif_trailer("LK");

  Bytes our_bytes = encode(ours);
  zorv_check::JoinResponse parsed;
  ASSERT_TRUE(parsed.ParseFromArray(our_bytes.data(), static_cast<int>(our_bytes.size())));
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(parsed, theirs)) << parsed.DebugString();
  std::string their_bytes = serialize(theirs);
  auto decoded = decode<livekit_protocol::JoinResponse>(Bytes(their_bytes.begin(), their_bytes.end()));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(*decoded == ours);
  // Byte equality is possible here because the record has no displaced one-of group and its map
  // has a single entry.
  EXPECT_EQ(hex(our_bytes), hex(Bytes(their_bytes.begin(), their_bytes.end())));
}

TEST(CrossCheckByHand, EncryptedDataPacketPlacesTheValueEarlier) {
  DataPacket ours;
  ours.kind = DataPacket::Kind::Lossy;
  ours.participant_identity = "@a:h";
  ours.destination_identities = {"@b:h"};
  ours.sequence = 9;
  ours.value = DataPacket::EncryptedPacket{EncryptedPacket{Encryption::Type::Gcm, {1, 2}, 3, {4, 5, 6}}};

  zorv_check::DataPacket theirs;
  theirs.set_kind(zorv_check::DataPacket::LOSSY);
  theirs.set_participant_identity("@a:h");
  theirs.add_destination_identities("@b:h");
  theirs.set_sequence(9);
  auto* e = theirs.mutable_encrypted_packet();
  e->set_encryption_type(zorv_check::Encryption::GCM);
  e->set_iv(std::string("\x01\x02", 2));
  e->set_key_index(3);
  e->set_encrypted_value(std::string("\x04\x05\x06", 3));

  Bytes our_bytes = encode(ours);
  zorv_check::DataPacket parsed;
  ASSERT_TRUE(parsed.ParseFromArray(our_bytes.data(), static_cast<int>(our_bytes.size())));
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(parsed, theirs));
  std::string their_bytes = serialize(theirs);
  // libprotobuf puts the value after the sequence, so this shows that our decoder accepts it in a
  // place where our encoder does not write it.
  EXPECT_EQ(decode_data_packet(Bytes(their_bytes.begin(), their_bytes.end())).value(), ours);
  // Same fields, same size; ours has the value right after the kind.
  EXPECT_EQ(our_bytes.size(), their_bytes.size());
  // 08 01 is the kind, Lossy. 92 01 is the key of field 18: 18 * 8 + 2 = 146, which takes two
  // varint bytes.
  EXPECT_EQ(hex(Bytes(our_bytes.begin(), our_bytes.begin() + 4)), "08 01 92 01");
}

}  // namespace
}  // namespace livekit_protocol
