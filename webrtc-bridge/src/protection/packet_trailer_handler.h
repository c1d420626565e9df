#pragma once
// The room client's handle on the packet trailer of one RTP sender or receiver: switches it, stores
// send metadata, looks up received metadata and reports timing to the room client's observers.
//
// lookup_frame_metadata and the last_* getters are called in sequence on one thread (the room
// client's video stream thread); the other operations may come from any thread.
#include <cstdint>
#include <memory>
#include <vector>

#include <api/rtp_receiver_interface.h>
#include <api/rtp_sender_interface.h>
#include <api/scoped_refptr.h>

#include "protection/packet_trailer_transformer.h"
#include "protection/runtime_ref.h"

namespace livekit_ffi {

struct CodecSource;

class PacketTrailerHandler {
 public:
  PacketTrailerHandler(RuntimeRef runtime, rtc::scoped_refptr<PacketTrailerTransformer> transformer,
                       rtc::scoped_refptr<webrtc::RtpSenderInterface> sender,
                       rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver,
                       std::shared_ptr<CodecSource> codec_source = nullptr);
  ~PacketTrailerHandler();

  void set_enabled(bool enabled) const;
  void set_publish_timing_observer(
      std::unique_ptr<webrtc_bridge::packet_trailer::ffi::VideoPublishTimingObserverWrapper> observer) const;
  void set_subscribe_timing_observer(
      std::unique_ptr<webrtc_bridge::packet_trailer::ffi::VideoSubscribeTimingObserverWrapper> observer) const;
  void clear_publish_timing_observer() const;
  void clear_subscribe_timing_observer() const;
  void notify_publish_timing(uint32_t stage, uint64_t user_timestamp, uint32_t frame_id) const;
  void notify_subscribe_timing(uint32_t stage, uint64_t user_timestamp, uint32_t frame_id) const;
  void store_frame_metadata(int64_t capture_time_us, uint64_t user_timestamp, uint32_t frame_id,
                            std::vector<uint8_t> user_data) const;
  // The user timestamp of the frame with this RTP timestamp (removing its entry), or -1.
  int64_t lookup_frame_metadata(uint32_t rtp_timestamp);
  uint32_t last_frame_id() const { return last_frame_id_; }
  std::vector<uint8_t> last_user_data() const { return last_user_data_; }
  rtc::scoped_refptr<PacketTrailerTransformer> transformer() const { return transformer_; }

 private:
  RuntimeRef runtime_;
  rtc::scoped_refptr<PacketTrailerTransformer> transformer_;
  rtc::scoped_refptr<webrtc::RtpSenderInterface> sender_;
  rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver_;
  std::shared_ptr<CodecSource> codec_source_;
  uint32_t last_frame_id_ = 0;
  std::vector<uint8_t> last_user_data_;
};

// Make a handler and install its transformer on the receiver (depacketizer to decoder) or on the
// sender (encoder to packetizer).
std::shared_ptr<PacketTrailerHandler> new_packet_trailer_handler_for_rtp_receiver(
    RuntimeRef runtime, rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver);
std::shared_ptr<PacketTrailerHandler> new_packet_trailer_handler_for_rtp_sender(
    RuntimeRef runtime, rtc::scoped_refptr<webrtc::RtpSenderInterface> sender);

// Where a codec table reads the negotiated codecs: one sender or receiver.
struct CodecSource {
  rtc::scoped_refptr<webrtc::RtpSenderInterface> sender;
  rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver;
};

// A codec table for a sender or receiver, refreshed from its negotiated parameters on the
// signaling thread (never waited for). The table only refers weakly to `source`: the sender or
// receiver holds the transformer that holds the table, and the bridge object keeps the source.
std::shared_ptr<PayloadCodecTable> CodecTableFor(const RuntimeRef& runtime, const std::shared_ptr<CodecSource>& source);

}  // namespace livekit_ffi
