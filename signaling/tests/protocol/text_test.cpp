// Text forms: Rust's debug spelling of every record, and credentials never shown.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "protocol/codec.h"
#include "test_bytes.h"
#include "zorv_rt/debug_fmt.h"

namespace livekit_protocol {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Compares the whole string, so a field that is missing, renamed or out of order fails the test.
// Fields left at their defaults must appear too, such as height: 0 and codecs: [].
TEST(TextForm, RecordWithEveryKindOfField) {
  TrackInfo track;
  track.sid = "TR_\"a\"";
  track.type = TrackType::Video;
  track.width = 1280;
  track.source = TrackSource::Camera;
  track.layers.push_back(VideoLayer{.quality = VideoQuality::High, .spatial_layer = -1, .rid = "f"});
  track.version = TimedVersion{5, 0};
  // The list mixes a named value with one printed as its bare number, giving [TfStereo, 9]; the
  // encryption value 7 below is treated the same way.
  track.audio_features = {AudioTrackFeature::TfStereo, static_cast<AudioTrackFeature>(9)};
  track.encryption = static_cast<Encryption::Type>(7);
  EXPECT_EQ(to_text(track),
            "TrackInfo { sid: \"TR_\\\"a\\\"\", r#type: Video, name: \"\", muted: false, width: 1280, height: 0, "
            "simulcast: false, disable_dtx: false, source: Camera, layers: [VideoLayer { quality: High, width: 0, "
            "height: 0, bitrate: 0, ssrc: 0, spatial_layer: -1, rid: \"f\", repair_ssrc: 0 }], mime_type: \"\", "
            "mid: \"\", codecs: [], stereo: false, disable_red: false, encryption: 7, stream: \"\", version: "
            "Some(TimedVersion { unix_micro: 5, ticks: 0 }), audio_features: [TfStereo, 9], backup_codec_policy: "
            "PreferRegression, packet_trailer_features: [] }");
  EXPECT_EQ(fmt::format("{:?}", zorv_rt::dbg(track)), to_text(track));
}

TEST(TextForm, OneOfMembersMapsBytesAndFloats) {
  // A one-of member prints its own name around its value, here Error around the record RpcError,
  // and an unset one-of prints None.
  EXPECT_EQ(to_text(RpcResponse{"r", RpcResponse::Error{RpcError{1, "m", ""}}}),
            "RpcResponse { request_id: \"r\", value: Some(Error(RpcError { code: 1, message: \"m\", data: \"\" })) }");
  EXPECT_EQ(to_text(RpcResponse{}), "RpcResponse { request_id: \"\", value: None }");
  EXPECT_EQ(to_text(DataTrackFrameEncoding{DataTrackFrameEncoding::WellKnown{DataTrackWellKnownFrameEncoding::Json}}),
            "DataTrackFrameEncoding { value: Some(WellKnown(Json)) }");
  EXPECT_EQ(to_text(DataBlobKey{DataBlobKey::Generic{"k"}}), "DataBlobKey { key: Some(Generic(\"k\")) }");

  DataStreamHeader header;
  // Zero is set explicitly: an optional that holds 0 prints Some(0), while the untouched
  // encryption_type prints None.
  header.total_length = 0;
  header.attributes = {{"a", "1"}, {"b", "2"}};
  header.inline_content = testing::bytes({1, 255});
  header.compression = DataStreamCompression::DeflateRaw;
  header.content_header = DataStreamHeader::ByteHeader{ByteHeader{"n"}};
  EXPECT_EQ(to_text(header),
            "Header { stream_id: \"\", timestamp: 0, topic: \"\", mime_type: \"\", total_length: Some(0), "
            "encryption_type: None, attributes: {\"a\": \"1\", \"b\": \"2\"}, inline_content: Some([1, 255]), "
            "compression: DeflateRaw, content_header: Some(ByteHeader(ByteHeader { name: \"n\" })) }");
  header.compression = static_cast<DataStreamCompression>(2);
  EXPECT_THAT(to_text(header), HasSubstr("compression: 2,"));

  EXPECT_EQ(to_text(SpeakerInfo{"s", 0.5f, true}), "SpeakerInfo { sid: \"s\", level: 0.5, active: true }");
  // The sign of negative zero stays visible in the text, although encode leaves such a level out
  // of the bytes.
  EXPECT_EQ(to_text(SpeakerInfo{"", -0.0f, false}), "SpeakerInfo { sid: \"\", level: -0.0, active: false }");

  DataTrackSubscriberHandles handles;
  handles.sub_handles[5] = PublishedDataTrack{"i", "p", "t"};
  EXPECT_EQ(to_text(handles),
            "DataTrackSubscriberHandles { sub_handles: {5: PublishedDataTrack { publisher_identity: \"i\", "
            "publisher_sid: \"p\", track_sid: \"t\" }} }");
}

// A cast value without a name must still be readable, so the text shows its number. The searched
// substrings end in a comma so that 5 would not also match a longer number such as 57.
TEST(TextForm, UnnamedEnumerationValuesShowAsNumbers) {
  ParticipantInfo p;
  p.kind = static_cast<ParticipantInfo::Kind>(5);
  EXPECT_THAT(to_text(p), HasSubstr("kind: 5,"));
  p.kind = ParticipantInfo::Kind::Connector;
  EXPECT_THAT(to_text(p), HasSubstr("kind: Connector,"));
  LeaveRequest leave;
  leave.action = static_cast<LeaveRequest::Action>(7);
  EXPECT_EQ(to_text(leave), "LeaveRequest { can_reconnect: false, reason: UnknownReason, action: 7, regions: None }");
  EXPECT_EQ(to_text(SubscribedQuality{static_cast<VideoQuality>(5), false}),
            "SubscribedQuality { quality: 5, enabled: false }");
  EXPECT_THAT(to_text(TrickleRequest{}), HasSubstr("r#final: false"));
  EXPECT_THAT(to_text(ServerInfo{.edition = static_cast<ServerInfo::Edition>(7)}), HasSubstr("edition: 7,"));
}

// Each planted value ends in the word secret, so one search for that word covers several fields at
// once. The searches for the redacted marker matter as much: they show that the field name is
// still printed and not dropped along with its value.
TEST(TextForm, CredentialsAreNamedButNeverShown) {
  livekit_protocol::Room room;
  room.turn_password = "turn-secret";
  std::string room_text = to_text(room);
  EXPECT_THAT(room_text, HasSubstr("turn_password: <redacted>,"));
  EXPECT_THAT(room_text, Not(HasSubstr("turn-secret")));

  EXPECT_EQ(to_text(livekit_protocol::IceServer{{"turn:h"}, "u", "ice-secret"}),
            "IceServer { urls: [\"turn:h\"], username: \"u\", credential: <redacted> }");

  RoomMovedResponse moved;
  moved.token = "jwt-secret";
  // The nested room still holds its TURN password, so the search below checks that hiding also
  // works inside another record.
  moved.room = room;
  std::string moved_text = to_text(moved);
  EXPECT_THAT(moved_text, HasSubstr("token: <redacted>,"));
  EXPECT_THAT(moved_text, Not(HasSubstr("secret")));

  SignalResponse refresh{SignalResponse::RefreshToken{"jwt-secret"}};
  EXPECT_EQ(to_text(refresh), "SignalResponse { message: Some(RefreshToken(<redacted>)) }");
  // The held member can be printed without its enclosing message, so that path needs the hiding as
  // well, both through to_text and through debug.
  EXPECT_EQ(to_text(*refresh.message), "RefreshToken(<redacted>)");
  EXPECT_EQ(zorv_rt::debug(*refresh.message), "RefreshToken(<redacted>)");

  JoinResponse join;
  join.room = room;
  join.ice_servers.push_back(livekit_protocol::IceServer{{"turn:h"}, "u", "ice-secret"});
  std::string join_text = to_text(SignalResponse{SignalResponse::Join{join}});
  EXPECT_THAT(join_text, Not(HasSubstr("secret")));
  // Backs up the check before it: a text that was empty or cut off would contain no secret either.
  EXPECT_THAT(join_text, HasSubstr("SignalResponse { message: Some(Join(JoinResponse { room: Some(Room {"));
}

TEST(TextForm, IcePasswordsInSdpAreHidden) {
  // The two passwords cover two ways a value can end: the first at CR LF, the second at the end of
  // the text with no line break after it. The ufrag line and the line breaks stay readable.
  SessionDescription offer{"offer", "v=0\r\na=ice-ufrag:uf\r\na=ice-pwd:pw-secret-1\r\nm=audio\na=ice-pwd:pw-secret-2", 1,
                           {}};
  EXPECT_EQ(to_text(offer),
            "SessionDescription { r#type: \"offer\", sdp: \"v=0\\r\\na=ice-ufrag:uf\\r\\na=ice-pwd:<redacted>\\r\\n"
            "m=audio\\na=ice-pwd:<redacted>\", id: 1, mid_to_track_id: {} }");

  SyncState sync;
  sync.offer = offer;
  sync.answer = offer;
  EXPECT_THAT(to_text(SignalRequest{SignalRequest::SyncState{sync}}), Not(HasSubstr("pw-secret")));
  EXPECT_THAT(to_text(SignalRequest{SignalRequest::Offer{offer}}), Not(HasSubstr("pw-secret")));
  EXPECT_THAT(to_text(SignalResponse{SignalResponse::Answer{offer}}), Not(HasSubstr("pw-secret")));
  JoinRequest join;
  join.publisher_offer = offer;
  EXPECT_THAT(to_text(join), Not(HasSubstr("pw-secret")));
  // The bytes still carry the SDP unchanged.
  Bytes b = encode(offer);
  EXPECT_NE(std::string(b.begin(), b.end()).find("pw-secret-1"), std::string::npos);
}

TEST(TextForm, SignalResponseMemberAlone) {
  SignalResponse r{SignalResponse::Pong{42}};
  EXPECT_EQ(to_text(*r.message), "Pong(42)");
  SignalResponse leave{SignalResponse::Leave{LeaveRequest{true, DisconnectReason::RoomDeleted, LeaveRequest::Action::Resume, {}}}};
  EXPECT_EQ(to_text(*leave.message),
            "Leave(LeaveRequest { can_reconnect: true, reason: RoomDeleted, action: Resume, regions: None })");
}

}  // namespace
}  // namespace livekit_protocol

namespace livekit_protocol {
namespace {

TEST(JoinRequestRecords, BytesAndText) {
  JoinRequest join;
  join.client_info = ClientInfo{.sdk = 8, .protocol = 17, .os = "Windows", .client_protocol = 2,
                                .capabilities = {ClientCapability::CapPacketTrailer,
                                                 ClientCapability::CapCompressionDeflateRaw}};
  join.connection_settings = ConnectionSettings{};
  // 0a 13 opens client_info with 19 bytes: 08 08 is sdk 8, 18 11 is protocol 17, 22 07 starts the
  // seven letters of Windows, 60 02 is client_protocol 2, and 6a 02 01 02 packs both capabilities.
  // The final 12 00 is the connection_settings record, present but empty.
  EXPECT_EQ(testing::hex(encode(join)), "0a 13 08 08 18 11 22 07 57 69 6e 64 6f 77 73 60 02 6a 02 01 02 12 00");

  join.publisher_offer = SessionDescription{"offer", "a=ice-pwd:pw-secret\r\n", 0, {}};
  Bytes inner = encode(join);
  WrappedJoinRequest wrapped{JoinRequestCompression::None, inner};
  // The wrapped bytes are an encoded join that contains the ICE password, so the field is hidden
  // whole instead of being printed as a list of numbers.
  EXPECT_EQ(to_text(wrapped), "WrappedJoinRequest { compression: None, join_request: <redacted> }");
  // Undoes the two layers in turn, wrapper first and then the join inside it; equality with the
  // original shows that hiding affects the text alone.
  EXPECT_EQ(decode<JoinRequest>(decode<WrappedJoinRequest>(encode(wrapped))->join_request).value(), join);
}

}  // namespace
}  // namespace livekit_protocol
