// Video coding costs: the H.26x packet buffer rebuilding a 1080p H.264 stream (libx264, cut into
// packets by the library's packetizer; packets per second), and the pass-through encoder handing
// one access unit on (time per frame).
#include <benchmark/benchmark.h>

#include <api/make_ref_counted.h>
#include <api/video/video_frame.h>
#include <modules/video_coding/include/video_codec_interface.h>

#include "rtp_packetizing.h"
#include "video_coding/encoded_video_frame_buffer.h"
#include "video_coding/h26x_packet_buffer.h"
#include "video_coding/passthrough_video_encoder.h"

namespace {

using namespace video_test;

// The stream is made on the first call and kept in a static, so both benchmarks read the same
// units and the returned reference stays valid after the call.
const std::vector<AccessUnit>& stream_1080p() {
  static const auto units = make_h26x_stream(H26x::kH264, 1920, 1080, 60, 30);
  return units;
}

// Each iteration feeds the whole packetized stream to a fresh buffer, and the item count is
// packets, not pictures or iterations.
void BM_PacketBufferInsert1080pH264(benchmark::State& state) {
  const auto& units = stream_1080p();
  if (units.empty()) {
    state.SkipWithError("ffmpeg could not make the stream");
    return;
  }
  const auto packets = packetize(H26x::kH264, units, 1000);
  size_t inserted = 0, pictures = 0;
  for (auto _ : state) {
    // insert_packet takes ownership of its packet, so each pass needs its own copies. Copying them
    // and constructing the buffer happen with the clock stopped.
    state.PauseTiming();
    std::vector<std::unique_ptr<ReceivedPacket>> copies;
    copies.reserve(packets.packets());
    for (const auto& picture : packets.pictures)
      for (const auto& packet : picture) copies.push_back(copy_packet(*packet));
    webrtc::H26xPacketBuffer buffer(true);
    state.ResumeTiming();
    for (auto& packet : copies) {
      auto result = buffer.insert_packet(std::move(packet));
      // The flag adds 1 for the first packet of a rebuilt picture and 0 for the others, so a
      // picture handed back as 40 packets counts once.
      for (const auto& out : result.packets) pictures += out->video_header.is_first_packet_in_frame;
    }
    // The vector keeps its length after its pointers have been moved out, so size() still gives
    // the number of packets inserted.
    inserted += copies.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(inserted));
  state.counters["packets_per_picture"] = double(packets.packets()) / double(units.size());
  state.counters["pictures"] = benchmark::Counter(double(pictures), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PacketBufferInsert1080pH264)->Unit(benchmark::kMillisecond);

class NullCallback : public webrtc::EncodedImageCallback {
 public:
  // Reports success without touching the image, so the timing holds the encoder's own work and no
  // consumer's.
  Result OnEncodedImage(const webrtc::EncodedImage&, const webrtc::CodecSpecificInfo*) override {
    return Result(Result::OK);
  }
};

void BM_PassthroughEncodePerFrame(benchmark::State& state) {
  const auto& units = stream_1080p();
  if (units.empty()) {
    state.SkipWithError("ffmpeg could not make the stream");
    return;
  }
  livekit_ffi::PassthroughVideoEncoder encoder{webrtc::SdpVideoFormat("H264")};
  webrtc::VideoCodec codec;
  codec.codecType = webrtc::kVideoCodecH264;
  encoder.InitEncode(&codec, webrtc::VideoEncoder::Settings(webrtc::VideoEncoder::Capabilities(false), 1, 1200));
  NullCallback sink;
  encoder.RegisterEncodeCompleteCallback(&sink);
  auto key = std::make_shared<std::atomic<bool>>(false);
  auto rate = std::make_shared<livekit::EncodedRateControlState>();
  auto delivery = std::make_shared<livekit::EncodedDelivery>();
  std::vector<rtc::scoped_refptr<webrtc::EncodedImageBuffer>> data;
  // The payloads are copied once here, in the order of the units, so data[i] always belongs to
  // units[i] and the timed loop hands over references instead of copying bytes.
  for (const auto& u : units) data.push_back(webrtc::EncodedImageBuffer::Create(u.data.data(), u.data.size()));
  size_t i = 0;
  uint32_t rtp = 0;
  for (auto _ : state) {
    const auto& u = units[i];
    auto buffer = rtc::make_ref_counted<livekit::EncodedVideoFrameBuffer>(
        1920, 1080, 0, u.key ? livekit::kEncodedKeyFrame : livekit::kEncodedDeltaFrame, data[i], key, rate, delivery);
    // A step of 3000 is one frame at 30 per second on the 90 kHz RTP clock: 3000, 6000, 9000. The
    // unsigned counter wraps harmlessly on long runs.
    auto frame = webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_rtp(rtp += 3000).build();
    benchmark::DoNotOptimize(encoder.Encode(frame, nullptr));
    // Starts over after the last unit; the early return on an empty stream keeps this modulo from
    // dividing by zero.
    i = (i + 1) % units.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PassthroughEncodePerFrame);

}  // namespace
