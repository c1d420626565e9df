// Decoding and encoding a JoinResponse with 20 participants and a user DataPacket, with our
// codec and with libprotobuf (the test twin of the records), on the same bytes.
#include <benchmark/benchmark.h>

#include "protocol/codec.h"
#include "tests/protocol/livekit_check.pb.h"

namespace {

using namespace livekit_protocol;

// One record comes out with 21 participants, participant(0) as the joining one and 1 to 20 as the
// others, which is why num_participants says 21. The values are constants or depend only on the
// index, so runs stay comparable; changing any of them changes the size of the encoded message and
// with it the figures.
JoinResponse make_join() {
  JoinResponse join;
  join.room = livekit_protocol::Room{.sid = "RM_xK3fP9qLm2Az",
                                     .name = "!aBcDeFgHiJkLmNoP:matrix.example.org",
                                     .empty_timeout = 300,
                                     .max_participants = 100,
                                     .creation_time = 1734450000,
                                     .turn_password = "a-turn-password-of-some-length",
                                     .enabled_codecs = {{"audio/opus", ""}, {"video/H264", ""}, {"video/VP8", ""}},
                                     .num_participants = 21,
                                     .num_publishers = 21};
  // Derives each participant from its index, so that ids and names differ between entries:
  // participant(3) gets the sid "PA_100003", the name "User 3" and the tracks "TR_A3" and "TR_V3".
  auto participant = [](int i) {
    ParticipantInfo p;
    p.sid = "PA_" + std::to_string(100000 + i);
    p.identity = "@user" + std::to_string(i) + ":matrix.example.org:DEVICEID" + std::to_string(i);
    p.state = ParticipantInfo::State::Active;
    p.metadata = "{\"display_name\":\"User " + std::to_string(i) + "\",\"avatar\":\"mxc://example.org/abc\"}";
    p.joined_at = 1734450000 + i;
    // The LL suffix makes the sum and the product 64 bits wide; 1734450000 * 1000 = 1734450000000
    // does not fit a 32-bit int.
    p.joined_at_ms = (1734450000LL + i) * 1000;
    p.name = "User " + std::to_string(i);
    p.version = 3;
    p.permission = ParticipantPermission{.can_subscribe = true,
                                         .can_publish = true,
                                         .can_publish_data = true,
                                         .can_publish_sources = {TrackSource::Camera, TrackSource::Microphone,
                                                                 TrackSource::ScreenShare}};
    p.region = "eu-central";
    p.is_publisher = true;
    p.attributes = {{"device", "desktop"}, {"app", "zorv"}};
    p.client_protocol = 2;
    p.capabilities = {ClientCapability::CapPacketTrailer, ClientCapability::CapCompressionDeflateRaw};
    TrackInfo audio{.sid = "TR_A" + std::to_string(i), .type = TrackType::Audio, .name = "microphone",
                    .source = TrackSource::Microphone, .mime_type = "audio/opus", .mid = "0", .stream = "camera"};
    audio.audio_features = {AudioTrackFeature::TfNoDtx, AudioTrackFeature::TfEchoCancellation};
    audio.version = TimedVersion{1734450000000000LL + i, 1};
    TrackInfo video{.sid = "TR_V" + std::to_string(i), .type = TrackType::Video, .name = "camera", .width = 1280,
                    .height = 720, .simulcast = true, .source = TrackSource::Camera, .mime_type = "video/H264",
                    .mid = "1", .stream = "camera"};
    // The braced list needs elements of one single type, hence the spelled-out std::tuple and the
    // u suffix on each number.
    for (auto [q, w, h, b] : {std::tuple{VideoQuality::Low, 320u, 180u, 150000u},
                              std::tuple{VideoQuality::Medium, 640u, 360u, 500000u},
                              std::tuple{VideoQuality::High, 1280u, 720u, 1700000u}}) {
      // The ssrc follows from the width, so the three layers get 1320, 1640 and 2280: different
      // within a track, the same for every participant.
      video.layers.push_back(VideoLayer{.quality = q, .width = w, .height = h, .bitrate = b, .ssrc = 1000u + w});
    }
    // Copies the layers, so it has to come after the loop that fills them. Each video track
    // therefore carries its three layers twice, once directly and once inside the codec entry.
    video.codecs.push_back(SimulcastCodecInfo{.mime_type = "video/H264", .mid = "1", .cid = "camera-h264",
                                              .layers = video.layers});
    video.version = TimedVersion{1734450000000000LL + i, 2};
    p.tracks = {audio, video};
    return p;
  };
  join.participant = participant(0);
  for (int i = 1; i <= 20; ++i) join.other_participants.push_back(participant(i));
  join.server_version = "1.8.4";
  join.ice_servers.push_back(livekit_protocol::IceServer{
      {"turn:turn.example.org:3478?transport=udp", "turns:turn.example.org:443?transport=tcp"}, "1734453600:PA_100000",
      "credential-credential"});
  join.client_configuration = ClientConfiguration{.resume_connection = ClientConfigSetting::Enabled};
  join.server_region = "eu-central";
  join.ping_timeout = 15;
  join.ping_interval = 5;
  join.server_info = ServerInfo{.edition = ServerInfo::Edition::Cloud, .version = "1.8.4", .protocol = 16,
                                .region = "eu-central", .node_id = "ND_abcdef"};
  join.sif_trailer = {0x4c, 0x4b, 0x2d, 0x52, 0x4f, 0x43, 0x4b, 0x53};
  return join;
}

// In contrast to the join record, with its many small nested fields, the bulk here is one block of
// 512 payload bytes.
DataPacket make_packet() {
  UserPacket user;
  user.participant_sid = "PA_100001";
  user.participant_identity = "@user1:matrix.example.org:DEVICEID1";
  user.payload.assign(512, 0x5a);
  user.destination_identities = {"@user2:matrix.example.org:DEVICEID2"};
  user.topic = "chat";
  user.id = "9b2f3c1e-8f1a-4c55-9d2b-7a1e5f3c2d10";
  DataPacket packet;
  // The identity and the sid are copied out of user before it is moved into packet.value below;
  // reading them after the move would give unspecified strings.
  packet.participant_identity = user.participant_identity;
  packet.sequence = 42;
  packet.participant_sid = user.participant_sid;
  packet.value = DataPacket::User{std::move(user)};
  return packet;
}

// Encoded by our codec on the first call and kept for the life of the process, so the reference
// stays valid and all four JoinResponse benchmarks work on the same bytes.
const Bytes& join_bytes() {
  static const Bytes b = encode(make_join());
  return b;
}
const Bytes& packet_bytes() {
  static const Bytes b = encode(make_packet());
  return b;
}

// The result is made and destroyed inside the loop, so allocating and freeing its strings and
// vectors is part of the measured time.
template <class T>
void ours_decode(benchmark::State& state, const Bytes& bytes) {
  for (auto _ : state) {
    auto r = decode<T>(bytes);
    // Keeps the compiler from dropping a decode whose result nobody reads.
    benchmark::DoNotOptimize(r);
  }
  // Set after the loop, when the iteration count is final: 1000 iterations over 600 bytes report
  // 600000 bytes, from which the library works out the throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// The message is constructed anew in each iteration, as in ours_decode; one reused message would
// keep its allocated memory and make the comparison uneven.
template <class M>
void protobuf_decode(benchmark::State& state, const Bytes& bytes) {
  for (auto _ : state) {
    M m;
    bool ok = m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// The record comes from decoding the shared bytes, once and ahead of the timed loop, so both
// encoders start from the same wire content.
template <class T>
void ours_encode(benchmark::State& state, const Bytes& bytes) {
  T record = decode<T>(bytes).value();
  for (auto _ : state) {
    Bytes out = encode(record);
    benchmark::DoNotOptimize(out);
  }
  // Counts the size of the input bytes, not of out, so both encoders are rated against the same
  // number.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// Counterpart of ours_encode: parsing happens once outside the timing, and each iteration
// serializes into a new string, so the output's allocation counts on both sides.
template <class M>
void protobuf_encode(benchmark::State& state, const Bytes& bytes) {
  M m;
  m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  for (auto _ : state) {
    std::string out = m.SerializeAsString();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// The wrappers fix the type and the bytes. Arguments are evaluated before the call, so the first
// use of join_bytes() does its encoding before any timed loop begins.
void BM_JoinResponse_Decode_Ours(benchmark::State& s) { ours_decode<JoinResponse>(s, join_bytes()); }
void BM_JoinResponse_Decode_Libprotobuf(benchmark::State& s) { protobuf_decode<zorv_check::JoinResponse>(s, join_bytes()); }
void BM_JoinResponse_Encode_Ours(benchmark::State& s) { ours_encode<JoinResponse>(s, join_bytes()); }
void BM_JoinResponse_Encode_Libprotobuf(benchmark::State& s) { protobuf_encode<zorv_check::JoinResponse>(s, join_bytes()); }
void BM_DataPacket_Decode_Ours(benchmark::State& s) { ours_decode<DataPacket>(s, packet_bytes()); }
void BM_DataPacket_Decode_Libprotobuf(benchmark::State& s) { protobuf_decode<zorv_check::DataPacket>(s, packet_bytes()); }
void BM_DataPacket_Encode_Ours(benchmark::State& s) { ours_encode<DataPacket>(s, packet_bytes()); }
void BM_DataPacket_Encode_Libprotobuf(benchmark::State& s) { protobuf_encode<zorv_check::DataPacket>(s, packet_bytes()); }

// Registration happens during static initialization and encodes nothing; the messages are built
// when the first benchmark that needs them runs.
BENCHMARK(BM_JoinResponse_Decode_Ours);
BENCHMARK(BM_JoinResponse_Decode_Libprotobuf);
BENCHMARK(BM_JoinResponse_Encode_Ours);
BENCHMARK(BM_JoinResponse_Encode_Libprotobuf);
BENCHMARK(BM_DataPacket_Decode_Ours);
BENCHMARK(BM_DataPacket_Decode_Libprotobuf);
BENCHMARK(BM_DataPacket_Encode_Ours);
BENCHMARK(BM_DataPacket_Encode_Libprotobuf);

}  // namespace
