/*
 * Decodes H.265 in software into I420 frames and leaves the other formats to the program's own
 * factory. The peer connection factory built at the end installs H265ReadingDecoderFactory, which
 * answers a request for H265 with an AvH265Decoder. That decoder needs Configure and a registered
 * callback before Decode accepts input. Each access unit is then copied into a packet and sent,
 * and the frames that come out reach the callback before Decode returns.
 */
#include "h265_reading_decoders.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <api/video/i420_buffer.h>
#include <modules/video_coding/include/video_error_codes.h>

#include <cstring>

namespace bridge_test {
namespace {

// libavcodec's H.265 decoder, fed one access unit at a time.
class AvH265Decoder : public webrtc::VideoDecoder {
 public:
  ~AvH265Decoder() override { Release(); }
  bool Configure(const Settings&) override {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    context_ = codec ? avcodec_alloc_context3(codec) : nullptr;
    return context_ && avcodec_open2(context_, codec, nullptr) == 0;
  }
  int32_t Decode(const webrtc::EncodedImage& image, bool, int64_t) override {
    if (!context_ || !callback_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    AVPacket* packet = av_packet_alloc();
    // av_new_packet adds the zeroed padding libavcodec's readers need past the end of the data,
    // which the image's own buffer need not have; hence the copy.
    if (!packet || av_new_packet(packet, static_cast<int>(image.size())) < 0) {
      av_packet_free(&packet);
      return WEBRTC_VIDEO_CODEC_MEMORY;
    }
    std::memcpy(packet->data, image.data(), image.size());
    const int sent = avcodec_send_packet(context_, packet);
    av_packet_free(&packet);
    if (sent < 0) return WEBRTC_VIDEO_CODEC_ERROR;
    AVFrame* frame = av_frame_alloc();
    // One packet may yield no frame yet: the receive call then returns nonzero, the loop ends and
    // Decode still reports OK.
    while (avcodec_receive_frame(context_, frame) == 0) {
      // The pixels are copied because the next receive call releases the planes this frame refers
      // to.
      auto buffer = webrtc::I420Buffer::Copy(frame->width, frame->height, frame->data[0], frame->linesize[0],
                                             frame->data[1], frame->linesize[1], frame->data[2], frame->linesize[2]);
      auto out = webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_rtp(image.Timestamp()).build();
      callback_->Decoded(out);
    }
    av_frame_free(&frame);
    return WEBRTC_VIDEO_CODEC_OK;
  }
  int32_t RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* callback) override {
    callback_ = callback;
    return WEBRTC_VIDEO_CODEC_OK;
  }
  int32_t Release() override {
    // Freeing also nulls context_, so a Release followed by the destructor frees once, and a later
    // Decode returns uninitialized.
    if (context_) avcodec_free_context(&context_);
    return WEBRTC_VIDEO_CODEC_OK;
  }

 private:
  AVCodecContext* context_ = nullptr;
  webrtc::DecodedImageCallback* callback_ = nullptr;
};

}  // namespace

std::vector<webrtc::SdpVideoFormat> H265ReadingDecoderFactory::GetSupportedFormats() const {
  auto formats = program_.GetSupportedFormats();
  formats.emplace_back("H265");
  return formats;
}

std::unique_ptr<webrtc::VideoDecoder> H265ReadingDecoderFactory::CreateVideoDecoder(const webrtc::SdpVideoFormat& format) {
  if (format.name == "H265") return std::make_unique<AvH265Decoder>();
  return program_.CreateVideoDecoder(format);
}

std::shared_ptr<livekit_ffi::PeerConnectionFactory> h265_reading_factory() {
  livekit_ffi::PeerConnectionFactoryOptions options;
  options.loopback_only = true;
  options.video_decoder_factory = [] { return std::make_unique<H265ReadingDecoderFactory>(); };
  return livekit_ffi::create_peer_connection_factory(options);
}

}  // namespace bridge_test
