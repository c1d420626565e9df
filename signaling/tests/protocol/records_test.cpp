// The records' byte forms and decoding edge cases, record family by record family.
#include <cmath>

#include <gtest/gtest.h>

#include "protocol/codec.h"
#include "protocol/record_info.h"
#include "test_bytes.h"

namespace livekit_protocol {
namespace {

using testing::bytes;
using testing::cat;
using testing::hex;

// Unwraps a result that should have succeeded. On failure it records the error and returns a
// default record, so the test goes on; ASSERT cannot be used in a function that returns a value.
// The error is read only when the expectation fails, as the streamed part is not evaluated
// otherwise.
template <class T>
T ok(std::expected<T, DecodeError> r) {
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? std::move(*r) : T{};
}

// A std::string and not a literal, so that the tests can join the expected trail to it with +.
const std::string kPrefix = "failed to decode Protobuf message: ";

// ---- tracks, codecs, layers ----

TEST(TrackRecords, ByteExamples) {
  TrackInfo track;
  track.type = TrackType::Video;
  track.width = 1280;
  track.height = 720;
  // Fields at their default are left out. 1280 is 10 * 128 + 0, giving 80 0a, and 720 is 5 * 128 +
  // 80, giving d0 05.
  EXPECT_EQ(hex(encode(track)), "10 01 28 80 0a 30 d0 05");

  VideoLayer layer;
  layer.spatial_layer = -1;
  Bytes b = encode(layer);
  // A negative 32-bit number is sign-extended to 64 bits before it is written, so -1 takes ten
  // bytes after the key. Writing only 32 bits would not match other protobuf implementations.
  EXPECT_EQ(hex(b), "30 ff ff ff ff ff ff ff ff ff 01");
  EXPECT_EQ(ok(decode<VideoLayer>(b)).spatial_layer, -1);

  EXPECT_EQ(hex(encode(UpdateLocalVideoTrack{"TR_a", 1280, 720})), "0a 04 54 52 5f 61 10 80 0a 18 d0 05");
}

TEST(TrackRecords, FeaturesPackedOrNotAndUnnamedValuesKept) {
  auto unpacked = ok(decode<TrackInfo>(bytes({0xa8, 0x01, 0x02, 0xa8, 0x01, 0x00})));
  // The same field 21 comes first as two single varints (key a8 01), then as a packed run (key aa
  // 01) of two values followed by a run of length 0, which adds nothing.
  auto packed = ok(decode<TrackInfo>(bytes({0xaa, 0x01, 0x02, 0x02, 0x00, 0xaa, 0x01, 0x00})));
  EXPECT_EQ(unpacked.packet_trailer_features, packed.packet_trailer_features);
  EXPECT_EQ(packed.packet_trailer_features.size(), 2u);

  auto track = ok(decode<TrackInfo>(bytes({0x9a, 0x01, 0x01, 0x09})));
  ASSERT_EQ(track.audio_features.size(), 1u);
  // An unnamed number stays in the list as it is and is neither dropped nor turned into a default.
  EXPECT_EQ(static_cast<int>(track.audio_features[0]), 9);
}

TEST(TrackRecords, SecondVersionMergesIntoTheFirst) {
  // version { unix_micro: 5, ticks: 3 }, then version { unix_micro: 6 }
  auto track = ok(decode<TrackInfo>(bytes({0x92, 0x01, 0x04, 0x08, 0x05, 0x10, 0x03, 0x92, 0x01, 0x02, 0x08, 0x06})));
  ASSERT_TRUE(track.version);
  EXPECT_EQ(track.version->unix_micro, 6);
  // Replacing the record instead of merging would have reset ticks to 0.
  EXPECT_EQ(track.version->ticks, 3);
}

TEST(TrackRecords, SimulcastCodecSkipsFieldThree) {
  // Field 3 is stepped over by its length, and field 2 after it is still read.
  auto codec = ok(decode<SimulcastCodec>(bytes({0x0a, 0x01, 'h', 0x1a, 0x01, 'x', 0x12, 0x01, 'c'})));
  EXPECT_EQ(codec.codec, "h");
  EXPECT_EQ(codec.cid, "c");
}

TEST(TrackRecords, BadRidCarriesLayerAndTrackPairsFirst) {
  VideoLayer layer;
  layer.rid = "\xff";
  TrackInfo track;
  track.layers.push_back(layer);
  ParticipantInfo participant;
  participant.tracks.push_back(track);
  // The encoder writes the bad byte unchecked, so an encoded record can serve as the broken input;
  // only decoding tests for UTF-8.
  auto r = decode<ParticipantUpdate>(encode(ParticipantUpdate{{participant}}));
  ASSERT_FALSE(r);
  // The trail runs from the innermost field outward, since each enclosing record adds its own pair
  // as the error passes through it.
  EXPECT_EQ(r.error().message(), kPrefix +
                                     "VideoLayer.rid: TrackInfo.layers: ParticipantInfo.tracks: "
                                     "ParticipantUpdate.participants: invalid string value: data is not UTF-8 encoded");
}

// ---- data tracks and blobs ----

TEST(DataTrackRecords, OneOfMembersAreWrittenAtTheirDefaults) {
  // For a one-of member the choice itself is information. It is written even at 0, since leaving
  // it out would read back as nothing chosen.
  EXPECT_EQ(hex(encode(DataTrackFrameEncoding{DataTrackFrameEncoding::WellKnown{}})), "08 00");
  EXPECT_TRUE(encode(DataTrackFrameEncoding{}).empty());
  EXPECT_EQ(hex(encode(DataBlobKey{DataBlobKey::Generic{""}})), "0a 00");
  EXPECT_EQ(hex(encode(DataBlobKey{DataBlobKey::SchemaId{}})), "12 00");
}

TEST(DataTrackRecords, SubscriptionUpdateOptions) {
  UpdateDataSubscription::Update update{"t", false, DataTrackSubscriptionOptions{}};
  // An options record that is present but empty costs a key and a zero length (1a 00), while
  // subscribe at false is left out.
  EXPECT_EQ(hex(encode(update)), "0a 01 74 1a 00");
  update.options->target_fps = 0;
  // target_fps has presence of its own, so setting it to 0 differs from leaving it unset: the
  // options now hold 08 00 and their length grows from 0 to 2.
  EXPECT_EQ(hex(encode(update)), "0a 01 74 1a 02 08 00");
  update.subscribe = true;
  EXPECT_EQ(hex(encode(update)), "0a 01 74 10 01 1a 02 08 00");
}

TEST(DataTrackRecords, LaterHandleEntryWins) {
  // sub_handles { 5: { track_sid: "a" } }, { 5: { track_sid: "b" } }, { (no key) }
  auto handles = ok(decode<DataTrackSubscriberHandles>(
      bytes({0x0a, 0x07, 0x08, 0x05, 0x12, 0x03, 0x1a, 0x01, 'a', 0x0a, 0x07, 0x08, 0x05, 0x12, 0x03, 0x1a, 0x01, 'b',
             0x0a, 0x00})));
  ASSERT_EQ(handles.sub_handles.size(), 2u);
  EXPECT_EQ(handles.sub_handles.at(5).track_sid, "b");
  // An entry of length zero is still an entry: its missing key counts as 0 and its missing value
  // as a default record.
  EXPECT_EQ(handles.sub_handles.at(0), PublishedDataTrack{});
}

TEST(DataTrackRecords, BadCustomSchemaEncodingTrail) {
  DataTrackSchemaId schema{"s", DataTrackSchemaEncoding{DataTrackSchemaEncoding::Custom{"\xfe"}}};
  DataTrackInfo info;
  info.schema = schema;
  auto r = decode<PublishDataTrackResponse>(encode(PublishDataTrackResponse{info}));
  ASSERT_FALSE(r);
  // A failure inside a one-of member is reported under the group's name, value, and not under the
  // member's name, Custom.
  EXPECT_EQ(r.error().message(), kPrefix +
                                     "DataTrackSchemaEncoding.value: DataTrackSchemaId.encoding: DataTrackInfo.schema: "
                                     "PublishDataTrackResponse.info: invalid string value: data is not UTF-8 encoded");
}

// ---- rooms and participants ----

TEST(RoomRecords, UndefinedNumbersAreSkipped) {
  // 60 07 is field 12 as a varint, which the record does not define. Its wire type alone tells how
  // far to skip, so the name after it is still found.
  auto room = ok(decode<livekit_protocol::Room>(bytes({0x0a, 0x01, 'r', 0x60, 0x07, 0x12, 0x01, 'n'})));
  EXPECT_EQ(room.sid, "r");
  EXPECT_EQ(room.name, "n");
  // Covers both skipping methods: field 7 is a varint, field 8 is passed over by its length.
  auto p = ok(decode<ParticipantInfo>(bytes({0x0a, 0x01, 'p', 0x38, 0x01, 0x42, 0x01, 'x', 0x4a, 0x01, 'n'})));
  EXPECT_EQ(p.sid, "p");
  EXPECT_EQ(p.name, "n");
}

TEST(RoomRecords, UnnamedKindIsKept) {
  auto p = ok(decode<ParticipantInfo>(bytes({0x70, 0x05})));
  EXPECT_EQ(static_cast<int>(p.kind), 5);
}

TEST(RoomRecords, TwoPermissionsMerge) {
  // permission { can_subscribe, can_publish_sources: [1] }, permission { hidden, can_publish_sources: [2] }
  auto p = ok(decode<ParticipantInfo>(
      bytes({0x5a, 0x05, 0x08, 0x01, 0x4a, 0x01, 0x01, 0x5a, 0x05, 0x38, 0x01, 0x4a, 0x01, 0x02})));
  ASSERT_TRUE(p.permission);
  EXPECT_TRUE(p.permission->can_subscribe);
  EXPECT_TRUE(p.permission->hidden);
  EXPECT_FALSE(p.permission->can_publish);
  // Merging treats the kinds of field differently: lists are joined in wire order, while flags set
  // by the first occurrence stay unless the second one mentions them.
  EXPECT_EQ(p.permission->can_publish_sources, (std::vector<TrackSource>{TrackSource::Camera, TrackSource::Microphone}));
}

TEST(RoomRecords, AttributeEntries) {
  // Each entry is read as a small record with key 1 and value 2. The last entry shows that an
  // unknown field between the two does not disturb the value.
  auto p = ok(decode<ParticipantInfo>(bytes({
      0x7a, 0x06, 0x0a, 0x01, 'k', 0x12, 0x01, '1',  // k = 1
      0x7a, 0x06, 0x0a, 0x01, 'k', 0x12, 0x01, '2',  // k = 2 (wins)
      0x7a, 0x03, 0x0a, 0x01, 'e',                   // e = ""
      0x7a, 0x08, 0x0a, 0x01, 'u', 0x18, 0x01, 0x12, 0x01, 'v',  // unknown field 3 inside
  })));
  EXPECT_EQ(p.attributes, (std::map<std::string, std::string>{{"k", "2"}, {"e", ""}, {"u", "v"}}));
}

TEST(RoomRecords, Failures) {
  auto bad_identity = decode<ParticipantInfo>(bytes({0x12, 0x01, 0xff}));
  ASSERT_FALSE(bad_identity);
  // The front of the trail is the innermost pair, the field where reading failed.
  EXPECT_EQ(bad_identity.error().trail().front(),
            (std::pair<std::string_view, std::string_view>{"ParticipantInfo", "identity"}));
  EXPECT_TRUE(bad_identity.error().message().ends_with("invalid string value: data is not UTF-8 encoded"));

  // The length says 9 but one byte follows. That has to be an error and not a shortened name.
  auto short_name = decode<ParticipantInfo>(bytes({0x4a, 0x09, 'n'}));
  ASSERT_FALSE(short_name);
  EXPECT_EQ(short_name.error().message(), kPrefix + "ParticipantInfo.name: buffer underflow");

  // The permission is one byte long, which holds only the key 08. Its value 01 is in the buffer
  // but past the record's end, so the error differs from an underflow.
  auto long_field = decode<ParticipantInfo>(bytes({0x5a, 0x01, 0x08, 0x01}));
  ASSERT_FALSE(long_field);
  EXPECT_EQ(long_field.error().message(), kPrefix + "ParticipantInfo.permission: delimited length exceeded");

  // A group under unknown field 30 with content is skipped; a stray end group is not.
  auto grouped = ok(decode<ParticipantInfo>(bytes({0xf3, 0x01, 0x08, 0x01, 0x12, 0x00, 0xf4, 0x01, 0x0a, 0x01, 'p'})));
  // The group holds bytes that look like fields 1 and 2 of this record. They must be passed over
  // with it, so the sid comes from the field after the group.
  EXPECT_EQ(grouped.sid, "p");
  auto stray = decode<ParticipantInfo>(bytes({0xf4, 0x01}));
  ASSERT_FALSE(stray);
  // There is no trail here because the tag does not belong to a field of the record.
  EXPECT_EQ(stray.error().message(), kPrefix + "unexpected end group tag");
}

TEST(RoomRecords, EmptyMetadataUpdateIsNoBytes) { EXPECT_TRUE(encode(UpdateParticipantMetadata{}).empty()); }

// ---- configuration and join ----

TEST(JoinRecords, ClientConfiguration) {
  auto only_relay = ok(decode<ClientConfiguration>(bytes({0x28, 0x02})));
  // A record that was not on the wire must stay absent, so that callers can tell it from one that
  // was sent empty, as the next case does.
  EXPECT_FALSE(only_relay.video || only_relay.screen || only_relay.disabled_codecs);
  EXPECT_EQ(only_relay.resume_connection, ClientConfigSetting::Unset);
  EXPECT_EQ(only_relay.force_relay, ClientConfigSetting::Enabled);

  auto empty_video = ok(decode<ClientConfiguration>(bytes({0x0a, 0x00})));
  ASSERT_TRUE(empty_video.video);
  EXPECT_EQ(empty_video.video->hardware_encoder, ClientConfigSetting::Unset);

  // Two disabled_codecs fields join their lists; field 3 inside is skipped.
  auto codecs = ok(decode<ClientConfiguration>(
      bytes({0x22, 0x05, 0x0a, 0x03, 0x0a, 0x01, 'a', 0x22, 0x07, 0x18, 0x01, 0x0a, 0x03, 0x0a, 0x01, 'b'})));
  ASSERT_TRUE(codecs.disabled_codecs);
  ASSERT_EQ(codecs.disabled_codecs->codecs.size(), 2u);
  // The second disabled_codecs field adds to the list of the first and does not replace it.
  EXPECT_EQ(codecs.disabled_codecs->codecs[1].mime, "b");
}

TEST(JoinRecords, IceServerUrlsInWireOrder) {
  auto server = ok(decode<IceServer>(bytes({0x0a, 0x01, 'a', 0x0a, 0x00, 0x0a, 0x01, 'c'})));
  // List elements have no default to leave out, so the empty one in the middle keeps its place.
  EXPECT_EQ(server.urls, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(static_cast<int>(ok(decode<ServerInfo>(bytes({0x08, 0x07}))).edition), 7);
}

TEST(JoinRecords, JoinResponseEdges) {
  auto join = ok(decode<JoinResponse>(bytes({0x22, 0x01, 'v'})));
  // A missing record is absent, while missing numbers read as 0.
  EXPECT_FALSE(join.participant);
  EXPECT_EQ(join.ping_interval, 0);
  EXPECT_EQ(join.ping_timeout, 0);

  // room { sid: "a", name: "n" }, room { sid: "b" }
  auto rooms = ok(decode<JoinResponse>(bytes({0x0a, 0x06, 0x0a, 0x01, 'a', 0x12, 0x01, 'n', 0x0a, 0x03, 0x0a, 0x01, 'b'})));
  ASSERT_TRUE(rooms.room);
  EXPECT_EQ(rooms.room->sid, "b");
  // The second room carries only a sid, so the name from the first one remains.
  EXPECT_EQ(rooms.room->name, "n");

  // Zero length is valid for a bytes field and gives an empty trailer.
  EXPECT_TRUE(ok(decode<JoinResponse>(bytes({0x6a, 0x00}))).sif_trailer.empty());
  EXPECT_EQ(ok(decode<Pong>(bytes({0x10, 0x05}))).last_ping_timestamp, 0);
}

// ---- session, leave, request verdicts ----

TEST(SessionRecords, Edges) {
  auto sd = ok(decode<SessionDescription>(
      bytes({0x22, 0x06, 0x0a, 0x01, 'm', 0x12, 0x01, '1', 0x22, 0x06, 0x0a, 0x01, 'm', 0x12, 0x01, '2'})));
  // For a repeated map key the later entry replaces the earlier one.
  EXPECT_EQ(sd.mid_to_track_id.at("m"), "2");

  EXPECT_FALSE(ok(decode<LeaveRequest>(bytes({0x08, 0x01}))).regions);
  // 22 00 is a regions record without content. It makes regions present with an empty list, unlike
  // the line before.
  auto empty_regions = ok(decode<LeaveRequest>(bytes({0x22, 0x00})));
  ASSERT_TRUE(empty_regions.regions);
  EXPECT_TRUE(empty_regions.regions->regions.empty());
  EXPECT_EQ(static_cast<int>(ok(decode<LeaveRequest>(bytes({0x18, 0x07}))).action), 7);

  // Ten varint bytes carry a 64-bit two's complement number, and the final 01 supplies bit 63. The
  // result is -2.
  auto region = ok(decode<RegionInfo>(bytes({0x18, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})));
  EXPECT_EQ(region.distance, -2);
  // The target is missing from the input and reads as the zero value, Publisher.
  EXPECT_EQ(ok(decode<TrickleRequest>(bytes({0x0a, 0x00}))).target, SignalTarget::Publisher);
}

TEST(SessionRecords, RequestVerdictOneOf) {
  // Trickle { candidate_init: "c" } then Mute { sid: "s" }: only the mute.
  auto replaced = ok(decode<RequestResponse>(bytes({0x22, 0x03, 0x0a, 0x01, 'c', 0x32, 0x03, 0x0a, 0x01, 's'})));
  // Stops the test before the optional is dereferenced. The std::get after it would throw if the
  // earlier Trickle had stayed.
  ASSERT_TRUE(replaced.request);
  EXPECT_EQ(std::get<RequestResponse::Mute>(*replaced.request).value.sid, "s");
  // Trickle twice merges: candidate from the first, target from the second.
  auto merged = ok(decode<RequestResponse>(bytes({0x22, 0x03, 0x0a, 0x01, 'c', 0x22, 0x02, 0x10, 0x01})));
  // The same member twice is merged, whereas a different member discards what was there. A decoder
  // that starts a new record on each occurrence would lose the candidate.
  const auto& trickle = std::get<RequestResponse::Trickle>(*merged.request).value;
  EXPECT_EQ(trickle.candidate_init, "c");
  EXPECT_EQ(trickle.target, SignalTarget::Subscriber);
}

// ---- speaker, quality and subscription updates ----

TEST(UpdateRecords, Edges) {
  // No bytes at all is a valid record with its fields at their defaults.
  EXPECT_TRUE(ok(decode<SpeakersChanged>({})).speakers.empty());
  // The entry's length of 4 covers the key 1d and three bytes, one short of the four a float
  // needs.
  auto short_score = decode<ConnectionQualityUpdate>(bytes({0x0a, 0x04, 0x1d, 0x00, 0x00, 0x80}));
  ASSERT_FALSE(short_score);
  EXPECT_EQ(short_score.error().kind(), DecodeError::Kind::BufferUnderflow);
  EXPECT_EQ(short_score.error().trail().front(),
            (std::pair<std::string_view, std::string_view>{"ConnectionQualityInfo", "score"}));

  EXPECT_EQ(ok(decode<StreamStateInfo>(bytes({0x0a, 0x01, 'p'}))).state, StreamState::Active);
  auto codecs = ok(decode<SubscribedQualityUpdate>(bytes({0x1a, 0x03, 0x0a, 0x01, 'v', 0x1a, 0x03, 0x0a, 0x01, 'v'})));
  // Equal entries are both kept, as a list is not a set.
  EXPECT_EQ(codecs.subscribed_codecs.size(), 2u);
  EXPECT_EQ(static_cast<int>(ok(decode<SubscribedQuality>(bytes({0x08, 0x05}))).quality), 5);
  EXPECT_EQ(ok(decode<SubscriptionResponse>(bytes({0x0a, 0x01, 't'}))).err, SubscriptionError::SeUnknown);
}

// Speaker entries are read one occurrence at a time and appended.
class SpeakerInfoMerge : public ::testing::Test {
 protected:
  // Feeds one occurrence to the list's codec the way a record decoder would after reading the key,
  // so the bytes start with the entry's length. The list is kept between calls, and the reader's
  // error is copied out because the reader ends with the call.
  bool merge(const Bytes& occurrence, WireType wt = WireType::LengthDelimited) {
    wire::Reader r{occurrence.data(), occurrence.data() + occurrence.size(), {}};
    bool ok = wire::FieldCodec<std::vector<SpeakerInfo>>::merge(speakers, 1, wt, r, 100);
    error = r.error;
    return ok;
  }
  std::vector<SpeakerInfo> speakers;
  DecodeError error;
};

TEST_F(SpeakerInfoMerge, EmptyOccurrenceAppendsDefaults) {
  // A length of zero still stands for one entry, with its fields at their defaults.
  ASSERT_TRUE(merge(bytes({0x00})));
  ASSERT_EQ(speakers.size(), 1u);
  EXPECT_EQ(speakers[0], SpeakerInfo{});
}

TEST_F(SpeakerInfoMerge, AnyOrderRepeatsAndUnknownFields) {
  // active 2, level 0.5, sid "a", unknown 9, sid "b", level 0.25
  ASSERT_TRUE(merge(bytes({0x14, 0x18, 0x02, 0x15, 0x00, 0x00, 0x00, 0x3f, 0x0a, 0x01, 'a', 0x48, 0x01, 0x0a, 0x01,
                           'b', 0x15, 0x00, 0x00, 0x80, 0x3e})));
  ASSERT_EQ(speakers.size(), 1u);
  EXPECT_EQ(speakers[0], (SpeakerInfo{"b", 0.25f, true}));
  ASSERT_TRUE(merge(bytes({0x00})));
  ASSERT_TRUE(merge(bytes({0x02, 0x0a, 0x00})));
  // An entry of length zero and one holding an explicitly empty sid are each appended.
  EXPECT_EQ(speakers.size(), 3u);
}

TEST_F(SpeakerInfoMerge, FailuresLeaveTheListAsItWas) {
  // One good entry comes first, so the final size check would notice both an added entry and a
  // cleared list.
  ASSERT_TRUE(merge(bytes({0x00})));
  // Field 2 arrives as a varint where a float is expected.
  EXPECT_FALSE(merge(bytes({0x02, 0x10, 0x01})));
  EXPECT_EQ(error.message(), kPrefix + "SpeakerInfo.level: invalid wire type: Varint (expected ThirtyTwoBit)");
  EXPECT_FALSE(merge(bytes({0x04, 0x15, 0x00, 0x00, 0x00})));
  EXPECT_EQ(error.kind(), DecodeError::Kind::BufferUnderflow);
  // The length is right here, but the text in it is the single byte ff.
  EXPECT_FALSE(merge(bytes({0x03, 0x0a, 0x01, 0xff})));
  EXPECT_EQ(error.message(), kPrefix + "SpeakerInfo.sid: invalid string value: data is not UTF-8 encoded");
  // The entry claims 9 bytes and one follows, so the length already fails against the buffer.
  EXPECT_FALSE(merge(bytes({0x09, 0x0a})));
  EXPECT_EQ(error.kind(), DecodeError::Kind::BufferUnderflow);
  // The entry itself has the wrong wire type. No field inside it has been reached, so the message
  // carries no trail.
  EXPECT_FALSE(merge(bytes({0x00}), WireType::Varint));
  EXPECT_EQ(error.message(), kPrefix + "invalid wire type: Varint (expected LengthDelimited)");
  // None of the five failures left a half-read entry behind. New error paths have to keep this.
  EXPECT_EQ(speakers.size(), 1u);
}

TEST(FloatField, ReadsFourLittleEndianBytes) {
  // The first four bytes read as 0x3fc00000, which is 1.5. The fifth is there to show that the
  // reader stops after four.
  Bytes b = bytes({0x00, 0x00, 0xc0, 0x3f, 0x01});
  wire::Reader r{b.data(), b.data() + b.size(), {}};
  float v = 0;
  ASSERT_TRUE(wire::decode_float_field(WireType::ThirtyTwoBit, v, r));
  EXPECT_EQ(v, 1.5f);
  EXPECT_EQ(r.remaining(), 1u);
  // With one byte left the read must fail and not run past the end.
  EXPECT_FALSE(wire::decode_float_field(WireType::ThirtyTwoBit, v, r));
  EXPECT_EQ(r.error.kind(), DecodeError::Kind::BufferUnderflow);
}

// ---- signal requests ----

TEST(SignalRequests, ByteExamples) {
  // 82 01 is the key of field 16 (16 * 8 + 2 = 130) and 05 the content's length. 1000 is 7 * 128 +
  // 104, giving e8 07, and 25 is 19 in hex.
  EXPECT_EQ(hex(encode_signal_request(SignalRequest{SignalRequest::PingReq{{1000, 25}}})), "82 01 05 08 e8 07 10 19");
  EXPECT_TRUE(encode_signal_request(SignalRequest{}).empty());

  UpdateTrackSettings settings;
  settings.track_sids = {"a"};
  EXPECT_EQ(hex(encode(settings)), "0a 01 61");
  // False and the empty list are left out, so only the track id remains.
  EXPECT_EQ(hex(encode(UpdateSubscription{{"t"}, false, {}})), "0a 01 74");

  SyncState sync;
  // An offer without content is still written, as 2a 00, so the receiver sees that there was one.
  sync.offer = SessionDescription{};
  EXPECT_EQ(hex(encode(sync)), "2a 00");
  EXPECT_EQ(hex(encode(DataChannelInfo{"l", 0, SignalTarget::Publisher})), "0a 01 6c");

  SignalRequest simulate{SignalRequest::Simulate{SimulateScenario{SimulateScenario::NodeFailure{false}}}};
  // NodeFailure is a one-of member, so its false is written as 10 00. Left out, the scenario would
  // arrive with nothing chosen.
  EXPECT_EQ(hex(encode(simulate)), "6a 02 10 00");
}

TEST(SignalRequests, LengthIsComputedExactly) {
  SignalRequest request{SignalRequest::SyncState{}};
  auto& sync = std::get<SignalRequest::SyncState>(*request.message).value;
  // 300 characters need a length of two bytes (ac 02), which also enlarges the lengths of the
  // records around it. A size calculation that assumes one byte would be caught here.
  sync.answer = SessionDescription{"answer", std::string(300, 'x'), 1, {{"0", "TR_a"}}};
  sync.publish_tracks.push_back(TrackPublishedResponse{"c", TrackInfo{}});
  Bytes b = encode_signal_request(request);
  EXPECT_EQ(b.size(), encoded_size(request));
  // Capacity equal to size shows that the buffer was sized once from the computed length and did
  // not grow while writing.
  EXPECT_EQ(b.capacity(), b.size());
  EXPECT_EQ(ok(decode<SignalRequest>(b)), request);
}

// ---- signal responses ----

TEST(SignalResponses, NothingSetIsNoMessage) {
  // Empty input decodes successfully. Having no message is a state of the record and not an error.
  EXPECT_FALSE(ok(decode_signal_response({})).message);
  // The content of an unknown field is skipped by its length and not parsed, so the byte 00, which
  // would not be a valid key, does no harm.
  EXPECT_FALSE(ok(decode_signal_response(bytes({0x3a, 0x01, 0x00}))).message);
  // Keys of two bytes are skipped too: 80 02 is field 32 as a varint, and fa 7f is field 2047 with
  // length 0.
  EXPECT_FALSE(ok(decode_signal_response(bytes({0x80, 0x02, 0x01, 0xfa, 0x7f, 0x00}))).message);
}

TEST(SignalResponses, SecondRefreshTokenWins) {
  auto r = ok(decode_signal_response(bytes({0x82, 0x01, 0x01, 'a', 0x82, 0x01, 0x01, 'b'})));
  EXPECT_EQ(std::get<SignalResponse::RefreshToken>(*r.message).value, "b");
}

// ---- data streams and procedure calls ----

TEST(DataStreamRecords, ByteExamples) {
  DataStreamHeader header;
  header.stream_id = "s";
  header.total_length = 0;
  // total_length distinguishes unset from 0, so a stream known to be empty is written as 28 00.
  EXPECT_EQ(hex(encode(header)), "0a 01 73 28 00");

  header.attributes = {{"k", "v"}};
  header.content_header = DataStreamHeader::ByteHeader{};
  header.inline_content = Bytes{};
  // Fields appear in number order: the attribute entry (42), the chosen content header (52), then
  // the inline content (5a). The last two are written although empty, because being present
  // carries meaning.
  EXPECT_EQ(hex(encode(header)), "0a 01 73 28 00 42 06 0a 01 6b 12 01 76 52 00 5a 00");

  DataStreamChunk chunk;
  chunk.stream_id = "s";
  EXPECT_EQ(hex(encode(chunk)), "0a 01 73");
  chunk.iv = Bytes{};
  // An empty iv differs from no iv: once set it is written, even at length zero.
  EXPECT_EQ(hex(encode(chunk)), "0a 01 73 2a 00");

  // The three outcomes have different keys (1a, 12, 22), so the receiver can tell them apart even
  // without content.
  EXPECT_EQ(hex(encode(RpcResponse{"r", RpcResponse::Error{}})), "0a 01 72 1a 00");
  EXPECT_EQ(hex(encode(RpcResponse{"r", RpcResponse::Payload{}})), "0a 01 72 12 00");
  EXPECT_EQ(hex(encode(RpcResponse{"r", RpcResponse::CompressedPayload{}})), "0a 01 72 22 00");
}

TEST(DataStreamRecords, ContentHeaderOneOf) {
  // text_header { version: 1 }, text_header { generated: true }: merged.
  auto merged = ok(decode<DataStreamHeader>(bytes({0x4a, 0x02, 0x10, 0x01, 0x4a, 0x02, 0x28, 0x01})));
  const auto& text = std::get<DataStreamHeader::TextHeader>(*merged.content_header).value;
  EXPECT_EQ(text.version, 1);
  EXPECT_TRUE(text.generated);
  auto replaced = ok(decode<DataStreamHeader>(bytes({0x4a, 0x02, 0x10, 0x01, 0x52, 0x03, 0x0a, 0x01, 'n'})));
  // A different header member replaces the text header and keeps nothing from it.
  EXPECT_EQ(std::get<DataStreamHeader::ByteHeader>(*replaced.content_header).value.name, "n");

  ByteHeader bad{"\xff"};
  DataPacket packet;
  packet.value = DataPacket::StreamHeader{DataStreamHeader{.content_header = DataStreamHeader::ByteHeader{bad}}};
  auto r = decode_data_packet(encode(packet));
  ASSERT_FALSE(r);
  // In the trail the stream header goes by the name Header and not by its type name here. Both
  // one-of groups appear under the group's name.
  EXPECT_EQ(r.error().message(), kPrefix +
                                     "ByteHeader.name: Header.content_header: DataPacket.value: invalid string value: "
                                     "data is not UTF-8 encoded");
}

// ---- data packets ----

TEST(DataPackets, EmptyPacketIsNoBytes) {
  EXPECT_TRUE(encode(DataPacket{}).empty());
  EXPECT_EQ(ok(decode_data_packet({})), DataPacket{});
}

TEST(DataPackets, KindUsesTheProtocolNumbering) {
  // Reliable is the protocol's 0 (not written); lossy is 1.
  DataPacket reliable;
  reliable.kind = DataPacket::kind_for(true);
  reliable.value = DataPacket::User{};
  EXPECT_EQ(hex(encode(reliable)), "12 00");
  DataPacket lossy = reliable;
  lossy.kind = DataPacket::kind_for(false);
  EXPECT_EQ(hex(encode(lossy)), "08 01 12 00");
  DataPacket ack;
  ack.value = DataPacket::RpcAck{};
  // The kind is not set in this packet and no kind is written, so a default packet counts as
  // reliable.
  EXPECT_EQ(hex(encode(ack)), "5a 00");
}

TEST(DataPackets, ValueIsWrittenAtItsLowestNumber) {
  DataPacket packet;
  packet.kind = DataPacket::Kind::Lossy;
  packet.participant_identity = "i";
  packet.sequence = 3;
  packet.value = DataPacket::EncryptedPacket{};
  // The value's key, 92 01 for field 18, comes directly after the kind, ahead of the identity (22)
  // and the sequence (80 01). The position belongs to the group, whose lowest member is field 2,
  // and not to the member chosen.
  EXPECT_EQ(hex(encode(packet)), "08 01 92 01 00 22 01 69 80 01 03");
  EXPECT_EQ(ok(decode_data_packet(encode(packet))), packet);
}

TEST(DataPackets, OptionalFieldsAndFloats) {
  UserPacket user;
  user.topic = "";
  // The topic has presence, so an empty one is written, while a user packet without a topic gives
  // no bytes.
  EXPECT_EQ(hex(encode(user)), "22 00");
  EXPECT_TRUE(encode(UserPacket{}).empty());

  // Negative zero compares equal to 0 and is left out, so the first entry is empty. NaN compares
  // unequal to everything, so it is written, as 00 00 c0 7f. Changing the zero test to compare
  // bits would change these bytes.
  ActiveSpeakerUpdate speakers{{SpeakerInfo{"", -0.0f, false}, SpeakerInfo{"", std::nanf(""), false}}};
  EXPECT_EQ(hex(encode(speakers)), "0a 00 0a 05 15 00 00 c0 7f");

  MetricsBatch batch;
  batch.normalized_timestamp = Timestamp{};
  EXPECT_EQ(hex(encode(batch)), "12 00");
}

TEST(DataPackets, UndefinedNumbersAreSkipped) {
  EXPECT_EQ(ok(decode<UserPacket>(bytes({0x38, 0x01, 0x0a, 0x01, 'p'}))).participant_sid, "p");
  EXPECT_EQ(ok(decode<SipDtmf>(bytes({0x08, 0x01, 0x12, 0x00, 0x18, 0x05}))).code, 5u);
  EXPECT_EQ(ok(decode<Transcription>(bytes({0x0a, 0x00, 0x1a, 0x01, 't'}))).track_id, "t");
  auto payload = ok(decode_encrypted_packet_payload(bytes({0x12, 0x00, 0x2a, 0x00, 0x50, 0x01})));
  // The unknown fields before and after the acknowledgement neither replace nor clear the chosen
  // member.
  EXPECT_TRUE(std::holds_alternative<EncryptedPacketPayload::RpcAck>(*payload.value));
}

TEST(DataPackets, OnlyEncryptableValuesHaveAPayloadForm) {
  // The function reports a value without a payload form by returning an empty optional, so callers
  // have to check before using it.
  EXPECT_FALSE(data_packet_value_into_payload(DataPacket::Speaker{}));
  EXPECT_FALSE(data_packet_value_into_payload(DataPacket::SipDtmf{}));
  EXPECT_FALSE(data_packet_value_into_payload(DataPacket::Transcription{}));
  EXPECT_FALSE(data_packet_value_into_payload(DataPacket::Metrics{}));
  EXPECT_FALSE(data_packet_value_into_payload(DataPacket::EncryptedPacket{}));

  auto payload = data_packet_value_into_payload(DataPacket::RpcRequest{RpcRequest{.id = "1", .method = "m"}});
  ASSERT_TRUE(payload);
  EXPECT_EQ(std::get<EncryptedPacketPayload::RpcRequest>(*payload).value.method, "m");
  // The payload is moved from here, so it must not be read again; the check on the method comes
  // before.
  DataPacket::Value back = payload_into_data_packet_value(std::move(*payload));
  EXPECT_EQ(std::get<DataPacket::RpcRequest>(back).value.id, "1");

  UserPacket user;
  user.payload = bytes({1, 2, 3});
  auto user_payload = data_packet_value_into_payload(DataPacket::User{user});
  ASSERT_TRUE(user_payload);
  EXPECT_EQ(user_payload->index(), 0u);
  // user was copied into the packet value above, so it is still whole and can be compared with
  // what came back.
  EXPECT_EQ(std::get<DataPacket::User>(payload_into_data_packet_value(std::move(*user_payload))).value, user);
}

TEST(EncryptedPayload, Encoding) {
  EXPECT_TRUE(EncryptedPacketPayload{}.encode().empty());
  EXPECT_EQ(hex(EncryptedPacketPayload{EncryptedPacketPayload::RpcAck{}}.encode()), "2a 00");

  // An RpcAck whose content is 127 bytes (key, length, 125 characters), then 128.
  EncryptedPacketPayload payload{EncryptedPacketPayload::RpcAck{RpcAck{std::string(125, 'a')}}};
  Bytes b = payload.encode();
  // 127 is the largest length that fits one varint byte: 1 for the key, 1 for the length and 127
  // of content make 129.
  EXPECT_EQ(b.size(), 129u);
  EXPECT_EQ(b.capacity(), b.size());
  std::get<EncryptedPacketPayload::RpcAck>(*payload.value).value.request_id += 'a';
  b = payload.encode();
  // One more character adds two bytes: content of 128 needs the length 80 01, so the total is 1 +
  // 2 + 128 = 131.
  EXPECT_EQ(b.size(), 131u);
  EXPECT_EQ(hex(Bytes(b.begin(), b.begin() + 3)), "2a 80 01");
  EXPECT_EQ(ok(decode_encrypted_packet_payload(b)), payload);

  auto r = decode_encrypted_packet_payload(bytes({0x0a, 0x03, 0x0a, 0x01, 0xff}));
  ASSERT_FALSE(r);
  // The back of the trail is the outermost pair, here the payload's one-of group, whichever field
  // inside it failed.
  EXPECT_EQ(r.error().trail().back(), (std::pair<std::string_view, std::string_view>{"EncryptedPacketPayload", "value"}));
}

}  // namespace
}  // namespace livekit_protocol
