#pragma once
// A video decoder factory that reads H.265 in software: the program's own factory plus libavcodec's
// H.265 decoder. This build's factory has no H.265 decoder without an NVIDIA card, and the library
// takes H.265 codec preferences only from a factory that can also receive it; tests that send or
// relay H.265 stand for a machine that reads it with this factory.
//
// Threads: the library calls the factory on its worker thread and each decoder on its decoding
// thread; nothing here is shared between decoders.
#include <api/video_codecs/video_decoder_factory.h>

#include <memory>

#include "livekit_ffi/peer_connection_factory.h"
#include "video_coding/video_decoder_factory.h"

namespace bridge_test {

class H265ReadingDecoderFactory : public webrtc::VideoDecoderFactory {
 public:
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override;
  std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(const webrtc::SdpVideoFormat& format) override;

 private:
  livekit_ffi::VideoDecoderFactory program_;
};

// A loopback-only factory whose decoders read H.265 as well.
std::shared_ptr<livekit_ffi::PeerConnectionFactory> h265_reading_factory();

}  // namespace bridge_test
