#pragma once
// The audio codecs every factory offers. This library's built-in audio factories leave Opus out,
// so the bridge assembles its own from the codec templates: Opus first, then G.722 and G.711.
#include <api/audio_codecs/audio_decoder_factory.h>
#include <api/audio_codecs/audio_encoder_factory.h>

namespace livekit_ffi {

rtc::scoped_refptr<webrtc::AudioEncoderFactory> make_audio_encoder_factory();
rtc::scoped_refptr<webrtc::AudioDecoderFactory> make_audio_decoder_factory();

}  // namespace livekit_ffi
