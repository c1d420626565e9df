#include "livekit_ffi/factory_seams.h"

#include "video_coding/video_decoder_factory.h"
#include "video_coding/video_encoder_factory.h"

namespace livekit_ffi {

std::unique_ptr<webrtc::VideoEncoderFactory> make_video_encoder_factory() {
  return std::make_unique<livekit_ffi::VideoEncoderFactory>();
}

std::unique_ptr<webrtc::VideoDecoderFactory> make_video_decoder_factory() {
  return std::make_unique<livekit_ffi::VideoDecoderFactory>();
}


bool wants_own_network_controller(const std::optional<std::string>& own_probes) { return own_probes != "off"; }

std::unique_ptr<webrtc::NetworkControllerFactoryInterface> make_network_controller_factory() { return nullptr; }

rtc::scoped_refptr<webrtc::AudioDeviceModule> make_audio_device_module(webrtc::TaskQueueFactory* task_queue_factory) {
  return webrtc::AudioDeviceModule::Create(webrtc::AudioDeviceModule::kDummyAudio, task_queue_factory);
}

}  // namespace livekit_ffi
