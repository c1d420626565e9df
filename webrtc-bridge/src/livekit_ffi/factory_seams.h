#pragma once
// What the peer connection factory takes from other layers: the video codec factories, the
// program's own network controller and the audio device module. Until the codec layer lands,
// its seam answers with the library's built-in codec factories. The audio device is the program's
// proxy over its synthetic device; the controller is the program's own over GoogCC.
#include <api/audio/audio_mixer.h>
#include <api/scoped_refptr.h>
#include <api/task_queue/task_queue_factory.h>
#include <api/transport/network_control.h>
#include <api/video_codecs/video_decoder_factory.h>
#include <api/video_codecs/video_encoder_factory.h>
#include <modules/audio_device/include/audio_device.h>
#include <rtc_base/thread.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "video_coding/video_encoder_factory.h"

namespace livekit_ffi {

std::unique_ptr<webrtc::VideoEncoderFactory> make_video_encoder_factory();
std::unique_ptr<webrtc::VideoDecoderFactory> make_video_decoder_factory();

// The video encoder backends this build offers (0 auto, 1 software, ... 6 pre-encoded) come
// from the encoder factory: livekit_ffi::available_video_encoder_backends.

// ZORV_OWN_PROBES set to exactly "off" leaves the program's controller out.
bool wants_own_network_controller(const std::optional<std::string>& own_probes);

// The program's own controller over GoogCC (null would leave the library's default in place).
std::unique_ptr<webrtc::NetworkControllerFactoryInterface> make_network_controller_factory();

// Runs on the worker thread.
rtc::scoped_refptr<webrtc::AudioDeviceModule> make_audio_device_module(webrtc::TaskQueueFactory* task_queue_factory,
                                                                       rtc::Thread* worker_thread);

}  // namespace livekit_ffi
