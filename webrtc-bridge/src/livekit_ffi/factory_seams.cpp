#include "livekit_ffi/factory_seams.h"

#include <api/video_codecs/builtin_video_decoder_factory.h>
#include <api/video_codecs/builtin_video_encoder_factory.h>

#include "livekit_ffi/network_controller.h"

namespace livekit_ffi {

std::unique_ptr<webrtc::VideoEncoderFactory> make_video_encoder_factory() {
  return webrtc::CreateBuiltinVideoEncoderFactory();
}

std::unique_ptr<webrtc::VideoDecoderFactory> make_video_decoder_factory() {
  return webrtc::CreateBuiltinVideoDecoderFactory();
}

std::vector<uint32_t> available_video_encoder_backends() { return {0, 1}; }

bool wants_own_network_controller(const std::optional<std::string>& own_probes) { return own_probes != "off"; }

std::unique_ptr<webrtc::NetworkControllerFactoryInterface> make_network_controller_factory() {
  return std::make_unique<ZorvNetworkControllerFactory>();
}

rtc::scoped_refptr<webrtc::AudioDeviceModule> make_audio_device_module(webrtc::TaskQueueFactory* task_queue_factory) {
  return webrtc::AudioDeviceModule::Create(webrtc::AudioDeviceModule::kDummyAudio, task_queue_factory);
}

}  // namespace livekit_ffi
