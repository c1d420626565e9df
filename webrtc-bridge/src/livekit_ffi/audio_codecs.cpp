/*
 * Builds the audio encoder and decoder factories from WebRTC's codec templates, with the codec set
 * fixed at compile time by the template arguments.
 */
#include "livekit_ffi/audio_codecs.h"

#include <api/audio_codecs/audio_decoder_factory_template.h>
#include <api/audio_codecs/audio_encoder_factory_template.h>
#include <api/audio_codecs/g711/audio_decoder_g711.h>
#include <api/audio_codecs/g711/audio_encoder_g711.h>
#include <api/audio_codecs/g722/audio_decoder_g722.h>
#include <api/audio_codecs/g722/audio_encoder_g722.h>
#include <api/audio_codecs/opus/audio_decoder_opus.h>
#include <api/audio_codecs/opus/audio_encoder_opus.h>

namespace livekit_ffi {

rtc::scoped_refptr<webrtc::AudioEncoderFactory> make_audio_encoder_factory() {
  // The argument order is the order in which the factory lists its formats, so reordering changes
  // what is offered first.
  return webrtc::CreateAudioEncoderFactory<webrtc::AudioEncoderOpus, webrtc::AudioEncoderG722,
                                           webrtc::AudioEncoderG711>();
}

rtc::scoped_refptr<webrtc::AudioDecoderFactory> make_audio_decoder_factory() {
  // Keep this list in step with the encoder's, so that each codec that can be sent can also be
  // received.
  return webrtc::CreateAudioDecoderFactory<webrtc::AudioDecoderOpus, webrtc::AudioDecoderG722,
                                           webrtc::AudioDecoderG711>();
}

}  // namespace livekit_ffi
