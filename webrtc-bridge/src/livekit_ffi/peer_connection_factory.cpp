#include "livekit_ffi/peer_connection_factory.h"

#include <api/call/call_factory_interface.h>
#include <api/create_peerconnection_factory.h>
#include <api/rtc_event_log/rtc_event_log_factory.h>
#include <api/task_queue/default_task_queue_factory.h>
#include <media/engine/webrtc_media_engine.h>
#include <modules/audio_processing/include/audio_processing.h>
#include <rtc_base/logging.h>
#include <rtc_base/network_constants.h>

#include <zorv_rt/env.h>

#include <sched.h>

#include <cerrno>
#include <string_view>

#include "livekit_ffi/audio_codecs.h"
#include "livekit_ffi/config_mapping.h"
#include "livekit_ffi/factory_seams.h"
#include "livekit_ffi/field_trials.h"
#include "livekit_ffi/media_stream.h"
#include "livekit_ffi/peer_connection.h"
#include "livekit_ffi/rtc_error.h"
#include "livekit_ffi/rtc_runtime.h"
#include "livekit_ffi/rtp_parameters.h"
#include "webrtc_bridge/webrtc.h"
#include "zorv_platform/audio/sound_priority.h"

namespace livekit_ffi {

namespace {

// The library's task queues, each on a thread of its own, at the priority their work needs. The
// library asks the system for real-time threads on every queue (its video decoders near the
// top of the real-time range), which a process that may have them gets: the video coders of
// every call on the machine then ran ahead of every sound thread. Those that carry an outgoing
// voice run at the sound priority, the rest as ordinary threads, as they do where the library
// is refused.
class SoundAwareTaskQueueFactory final : public webrtc::TaskQueueFactory {
 public:
  explicit SoundAwareTaskQueueFactory(std::unique_ptr<webrtc::TaskQueueFactory> inner) : inner_(std::move(inner)) {}

  std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> CreateTaskQueue(absl::string_view name,
                                                                                    Priority priority) const override {
    auto queue = inner_->CreateTaskQueue(name, priority);
    if (!queue) return queue;
    // The first task runs before any the library posts after it, on the queue's own thread.
    if (carries_sound(std::string_view(name.data(), name.size())))
      queue->PostTask([] { zorv_platform::audio::raise_to_sound_priority(); });
    else
      queue->PostTask([] {
        sched_param ordinary{};
        sched_setscheduler(0, SCHED_OTHER, &ordinary);
      });
    return queue;
  }

 private:
  std::unique_ptr<webrtc::TaskQueueFactory> inner_;
};

}  // namespace

bool carries_sound(std::string_view task_queue_name) {
  // The voice's encoder, the pacer every packet of it leaves through, and a queued source's
  // own delivery of it.
  return task_queue_name == "AudioEncoder" || task_queue_name == "TaskQueuePacedSender" ||
         task_queue_name == "AudioSourceCapture";
}

std::unique_ptr<webrtc::TaskQueueFactory> make_task_queue_factory(const webrtc::FieldTrialsView* trials) {
  return std::make_unique<SoundAwareTaskQueueFactory>(webrtc::CreateDefaultTaskQueueFactory(trials));
}

PeerConnectionFactory::PeerConnectionFactory(std::shared_ptr<RtcRuntime> runtime,
                                             const PeerConnectionFactoryOptions& options)
    : runtime_(std::move(runtime)) {
  auto trials = make_field_trials(options.zero_playout_delay, options.warp);

  webrtc::PeerConnectionFactoryDependencies deps;
  deps.network_thread = runtime_->network_thread();
  deps.worker_thread = runtime_->worker_thread();
  deps.signaling_thread = runtime_->signaling_thread();
  deps.socket_factory = runtime_->network_thread()->socketserver();
  deps.task_queue_factory = make_task_queue_factory(trials.get());
  auto* task_queues = deps.task_queue_factory.get();
  deps.event_log_factory = std::make_unique<webrtc::RtcEventLogFactory>(task_queues);

  if (wants_own_network_controller(zorv_rt::env_var("ZORV_OWN_PROBES")))
    deps.network_controller_factory = make_network_controller_factory();

  if (options.zero_playout_delay)
    RTC_LOG(LS_INFO) << "WebRTC zero playout delay enabled with field trial: "
                     << "WebRTC-ForcePlayoutDelay/min_ms:0,max_ms:0/";
  if (options.warp)
    RTC_LOG(LS_INFO) << "WebRTC WARP: SPED enabled via field trial WebRTC-IceHandshakeDtls/Enabled/ (SNAP via "
                        "RtcConfiguration.enable_sctp_snap)";

  adm_ = runtime_->worker_thread()->BlockingCall([&] { return make_audio_device_module(task_queues, runtime_->worker_thread()); });

  // This library takes its media engine ready-made rather than from an "enable media" step.
  cricket::MediaEngineDependencies media;
  media.task_queue_factory = task_queues;
  media.adm = adm_;
  media.audio_encoder_factory = make_audio_encoder_factory();
  media.audio_decoder_factory = make_audio_decoder_factory();
  media.video_encoder_factory = options.wrap_video_encoder_factory
                                    ? options.wrap_video_encoder_factory(make_video_encoder_factory())
                                    : make_video_encoder_factory();
  media.video_decoder_factory =
      options.video_decoder_factory ? options.video_decoder_factory() : make_video_decoder_factory();
  media.audio_processing = webrtc::AudioProcessingBuilder().Create();
  media.trials = trials.get();
  deps.media_engine = cricket::CreateMediaEngine(std::move(media));
  deps.call_factory = webrtc::CreateCallFactory();
  // The library owns its field trials from here; the media engine above reads the same object.
  deps.trials = std::move(trials);

  factory_ = webrtc::CreateModularPeerConnectionFactory(std::move(deps));
  if (!factory_) {
    RTC_LOG(LS_ERROR) << "Failed to create PeerConnectionFactory" << " (errno " << errno << ")";
    return;
  }
  if (options.loopback_only) {
    webrtc::PeerConnectionFactoryInterface::Options factory_options;
    factory_options.network_ignore_mask = ~rtc::ADAPTER_TYPE_LOOPBACK;
    factory_->SetOptions(factory_options);
  }
}

PeerConnectionFactory::~PeerConnectionFactory() {
  RTC_LOG(LS_VERBOSE) << "PeerConnectionFactory::~PeerConnectionFactory()";
  factory_ = nullptr;
  runtime_->worker_thread()->BlockingCall([&] { adm_ = nullptr; });
  runtime_.reset();
}

std::expected<std::shared_ptr<PeerConnection>, std::string> PeerConnectionFactory::create_peer_connection(
    const RtcConfiguration& config,
    std::unique_ptr<webrtc_bridge::peer_connection_factory::ffi::PeerConnectionObserverWrapper> observer) const {
  webrtc_bridge::webrtc::ffi::refresh_log_forwarding();  // follows a changed log filter
  return error_returning([&]() -> std::shared_ptr<PeerConnection> {
    RtcError failed;
    failed.error_type = static_cast<uint32_t>(webrtc::RTCErrorType::INTERNAL_ERROR);
    failed.message = "failed to initialize pc";
    if (!factory_) throw_rtc_error(failed);  // the box goes with `observer`
    auto pc = std::make_shared<PeerConnection>(runtime_, factory_, std::move(observer));
    if (!pc->create_peer_connection(to_rtc_configuration(config))) throw_rtc_error(failed);
    return pc;
  });
}

std::shared_ptr<MediaStreamTrack> PeerConnectionFactory::create_device_audio_track(const std::string& label) const {
  if (!factory_) return nullptr;
  cricket::AudioOptions options;
  options.echo_cancellation = true;
  options.auto_gain_control = true;
  options.noise_suppression = true;
  auto source = factory_->CreateAudioSource(options);
  if (!source) {
    RTC_LOG(LS_ERROR) << "Failed to create device audio source";
    return nullptr;
  }
  auto track = factory_->CreateAudioTrack(label, source.get());
  return runtime_->get_or_create_media_stream_track(track);
}

RtpCapabilities PeerConnectionFactory::rtp_sender_capabilities(MediaType kind) const {
  if (!factory_) return {};
  return to_record(factory_->GetRtpSenderCapabilities(static_cast<cricket::MediaType>(kind)));
}

RtpCapabilities PeerConnectionFactory::rtp_receiver_capabilities(MediaType kind) const {
  if (!factory_) return {};
  return to_record(factory_->GetRtpReceiverCapabilities(static_cast<cricket::MediaType>(kind)));
}

std::shared_ptr<PeerConnectionFactory> create_peer_connection_factory(const PeerConnectionFactoryOptions& options) {
  // The process's one log sink comes with its first factory, whoever makes it.
  webrtc_bridge::webrtc::ffi::init_log_forwarding();
  return std::make_shared<PeerConnectionFactory>(RtcRuntime::create(), options);
}

std::shared_ptr<PeerConnectionFactory> create_peer_connection_factory(bool zero_playout_delay, bool warp) {
  return create_peer_connection_factory(
      PeerConnectionFactoryOptions{.zero_playout_delay = zero_playout_delay, .warp = warp});
}

std::shared_ptr<PeerConnectionFactory> create_default_peer_connection_factory() {
  return create_peer_connection_factory(false, false);
}

}  // namespace livekit_ffi
