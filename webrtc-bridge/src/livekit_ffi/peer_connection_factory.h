#pragma once
// The object peer connections and local tracks are made from. Each factory has its own runtime
// (three threads) and its own field trials.
#include <api/peer_connection_interface.h>
#include <api/task_queue/task_queue_factory.h>
#include <api/video_codecs/video_decoder_factory.h>
#include <api/video_codecs/video_encoder_factory.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "livekit_ffi/records.h"
#include "livekit_ffi/rtp_records.h"
#include "webrtc_bridge/peer_connection_factory.h"

namespace livekit_ffi {

class RtcRuntime;
class PeerConnection;
class MediaStreamTrack;
class FieldTrialsBase;
class VideoTrackSource;
class AudioTrackSource;

struct PeerConnectionFactoryOptions {
  bool zero_playout_delay = false;
  bool warp = false;
  // Gather on loopback interfaces only. Off in the program; tests and benchmarks that join two
  // peers on one machine keep their traffic on 127.0.0.1 with it.
  bool loopback_only = false;
  // Makes the video decoder factory in place of the program's own (tests that receive a codec
  // this build has no decoder for); empty: the program's factory.
  std::function<std::unique_ptr<webrtc::VideoDecoderFactory>()> video_decoder_factory;
  // Wraps the program's video encoder factory (the test media server's faults); empty: as it is.
  std::function<std::unique_ptr<webrtc::VideoEncoderFactory>(std::unique_ptr<webrtc::VideoEncoderFactory>)>
      wrap_video_encoder_factory;
};

// Whether the library's task queue of this name carries an outgoing voice.
bool carries_sound(std::string_view task_queue_name);
// The task queues every factory hands the library: the library's own, those that carry sound at
// the sound priority (where the user may), every other one an ordinary thread.
std::unique_ptr<webrtc::TaskQueueFactory> make_task_queue_factory(const webrtc::FieldTrialsView* trials);

class PeerConnectionFactory {
 public:
  PeerConnectionFactory(std::shared_ptr<RtcRuntime> runtime, const PeerConnectionFactoryOptions& options);
  ~PeerConnectionFactory();
  PeerConnectionFactory(const PeerConnectionFactory&) = delete;
  PeerConnectionFactory& operator=(const PeerConnectionFactory&) = delete;

  // The box belongs to the new connection, or is released at once when creation fails; every
  // failure is the RtcError text of an internal error "failed to initialize pc".
  std::expected<std::shared_ptr<PeerConnection>, std::string> create_peer_connection(
      const RtcConfiguration& config,
      std::unique_ptr<webrtc_bridge::peer_connection_factory::ffi::PeerConnectionObserverWrapper> observer) const;

  // A track on the library's own audio source (echo cancellation, gain control and noise
  // suppression on); empty when the library cannot make the source.
  std::shared_ptr<MediaStreamTrack> create_device_audio_track(const std::string& label) const;

  // Local tracks over the program's own sources, through the runtime's track cache; empty when
  // the library refused to make its factory.
  std::shared_ptr<MediaStreamTrack> create_video_track(const std::string& label,
                                                       const std::shared_ptr<VideoTrackSource>& source) const;
  std::shared_ptr<MediaStreamTrack> create_audio_track(const std::string& label,
                                                       const std::shared_ptr<AudioTrackSource>& source) const;

  RtpCapabilities rtp_sender_capabilities(MediaType kind) const;
  RtpCapabilities rtp_receiver_capabilities(MediaType kind) const;

  const std::shared_ptr<RtcRuntime>& runtime() const { return runtime_; }
  // Empty when the library refused to make its factory.
  const rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface>& rtc_factory() const { return factory_; }

 private:
  std::shared_ptr<RtcRuntime> runtime_;
  rtc::scoped_refptr<webrtc::AudioDeviceModule> adm_;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
};

std::shared_ptr<PeerConnectionFactory> create_peer_connection_factory(bool zero_playout_delay, bool warp);
std::shared_ptr<PeerConnectionFactory> create_peer_connection_factory(const PeerConnectionFactoryOptions& options);
std::shared_ptr<PeerConnectionFactory> create_default_peer_connection_factory();

}  // namespace livekit_ffi
