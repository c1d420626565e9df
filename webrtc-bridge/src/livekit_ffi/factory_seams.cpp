/*
 * Builds the video codec factories, the network controller factory and the audio device module
 * handed to a peer connection factory. Each maker returns a new object owned through the returned
 * pointer, and the makers call none of each other.
 */
#include "livekit_ffi/factory_seams.h"

#include <api/make_ref_counted.h>
#include <system_wrappers/include/clock.h>

#include "livekit_ffi/adm_proxy.h"
#include "livekit_ffi/network_controller.h"
#include "livekit_ffi/pre_encoded_buffer_maker.h"
#include "video_coding/video_decoder_factory.h"
#include "video_coding/video_encoder_factory.h"

namespace livekit_ffi {

std::unique_ptr<webrtc::VideoEncoderFactory> make_video_encoder_factory() {
  // Pre-encoded frames of our sources reach the pass-through encoder this factory offers.
  install_pre_encoded_buffer_maker();
  return std::make_unique<livekit_ffi::VideoEncoderFactory>();
}

std::unique_ptr<webrtc::VideoDecoderFactory> make_video_decoder_factory() {
  return std::make_unique<livekit_ffi::VideoDecoderFactory>();
}


// An unset variable compares unequal to "off", so the controller is wanted by default; an empty
// value or "OFF" keeps it too.
bool wants_own_network_controller(const std::optional<std::string>& own_probes) { return own_probes != "off"; }

std::unique_ptr<webrtc::NetworkControllerFactoryInterface> make_network_controller_factory() {
  return std::make_unique<ZorvNetworkControllerFactory>();
}

rtc::scoped_refptr<webrtc::AudioDeviceModule> make_audio_device_module(webrtc::TaskQueueFactory* task_queue_factory,
                                                                       rtc::Thread* worker_thread) {
  // The reference counting comes from make_ref_counted, so the module lives until the last
  // scoped_refptr to it is gone.
  return rtc::make_ref_counted<AdmProxy>(task_queue_factory, webrtc::Clock::GetRealTimeClock(), worker_thread);
}

}  // namespace livekit_ffi
