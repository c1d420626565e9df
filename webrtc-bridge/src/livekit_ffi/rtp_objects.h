#pragma once
// The RTP objects of a peer connection as the engine reaches them. Each keeps the runtime (for
// track lookups) and the library peer connection that owns the object (for statistics).
#include <api/peer_connection_interface.h>
#include <api/rtp_receiver_interface.h>
#include <api/rtp_sender_interface.h>
#include <api/rtp_transceiver_interface.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "livekit_ffi/records.h"
#include "webrtc_bridge/rtp_receiver.h"
#include "webrtc_bridge/rtp_sender.h"

namespace livekit_ffi {

class RtcRuntime;
class MediaStream;
class MediaStreamTrack;

template <class Interface>
class RtpObject {
 public:
  RtpObject(std::shared_ptr<RtcRuntime> runtime, rtc::scoped_refptr<Interface> object,
            rtc::scoped_refptr<webrtc::PeerConnectionInterface> peer_connection)
      : runtime_(std::move(runtime)), object_(std::move(object)), peer_connection_(std::move(peer_connection)) {}

  const rtc::scoped_refptr<Interface>& rtc_object() const { return object_; }

 protected:
  std::shared_ptr<RtcRuntime> runtime_;
  rtc::scoped_refptr<Interface> object_;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> peer_connection_;
};

class RtpSender final : public RtpObject<webrtc::RtpSenderInterface> {
 public:
  using RtpObject::RtpObject;
  std::shared_ptr<MediaStreamTrack> track() const;  // empty when none
  MediaType media_type() const { return static_cast<MediaType>(object_->media_type()); }
  std::string id() const { return object_->id(); }
  std::vector<std::string> stream_ids() const { return object_->stream_ids(); }
  RtpParameters get_parameters() const;
  std::expected<void, std::string> set_parameters(const RtpParameters& parameters) const;
  // This sender's statistics as JSON, delivered once on the signaling thread.
  void get_stats(webrtc_bridge::rtp_sender::ffi::SenderContextBox ctx,
                 webrtc_bridge::rtp_sender::ffi::OnStats on_stats) const;
  // Pins a video sender's encoder to one backend (1 to 6); 0 lets the library choose again. An
  // audio sender ignores it with a warning.
  void set_video_encoder_backend(uint32_t backend) const;
};

class RtpReceiver final : public RtpObject<webrtc::RtpReceiverInterface> {
 public:
  using RtpObject::RtpObject;
  std::shared_ptr<MediaStreamTrack> track() const;
  MediaType media_type() const { return static_cast<MediaType>(object_->media_type()); }
  std::string id() const { return object_->id(); }
  std::vector<std::string> stream_ids() const { return object_->stream_ids(); }
  std::vector<std::shared_ptr<MediaStream>> streams() const;
  RtpParameters get_parameters() const;
  // This receiver's statistics as JSON, delivered once on the signaling thread.
  void get_stats(webrtc_bridge::rtp_receiver::ffi::ReceiverContextBox ctx,
                 webrtc_bridge::rtp_receiver::ffi::OnStats on_stats) const;
};

class RtpTransceiver final : public RtpObject<webrtc::RtpTransceiverInterface> {
 public:
  using RtpObject::RtpObject;
  MediaType media_type() const { return static_cast<MediaType>(object_->media_type()); }
  std::string mid() const;  // empty before negotiation
  uint32_t direction() const { return static_cast<uint32_t>(object_->direction()); }
  std::optional<uint32_t> current_direction() const;
  bool stopped() const { return object_->stopped(); }
  std::shared_ptr<RtpSender> sender() const;
  std::shared_ptr<RtpReceiver> receiver() const;
  std::expected<void, std::string> set_direction(uint32_t direction) const;
  std::expected<void, std::string> set_codec_preferences(const std::vector<RtpCodecCapability>& codecs) const;
  std::expected<void, std::string> stop_standard() const;
};

}  // namespace livekit_ffi
