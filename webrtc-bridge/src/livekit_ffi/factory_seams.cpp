#include "livekit_ffi/factory_seams.h"

#include <api/video_codecs/builtin_video_decoder_factory.h>
#include <api/video_codecs/builtin_video_encoder_factory.h>
#include <api/make_ref_counted.h>
#include <system_wrappers/include/clock.h>

#include "livekit_ffi/adm_proxy.h"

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

rtc::scoped_refptr<webrtc::AudioDeviceModule> make_audio_device_module(webrtc::TaskQueueFactory* task_queue_factory,
                                                                       rtc::Thread* worker_thread) {
  return rtc::make_ref_counted<AdmProxy>(task_queue_factory, webrtc::Clock::GetRealTimeClock(), worker_thread);
}

}  // namespace livekit_ffi
