#pragma once
// Appends the packet trailer to every encoded frame a sender sends and strips it from every frame
// a receiver receives, keeping the metadata of the last 300 frames each way.
//
// Threads: Transform runs on WebRTC's frame transform thread and does not post elsewhere; metadata
// is stored from the capture thread and looked up from the room client's video stream thread.
// Each table and the sinks have their own lock, held only for the table or sink operation.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <api/frame_transformer_interface.h>
#include <api/scoped_refptr.h>

#include "protection/engine_observers.h"
#include "protection/frame_details.h"
#include "protection/packet_trailer_format.h"

namespace livekit_ffi {

enum class TrailerDirection : int32_t { kSend = 0, kReceive = 1 };

inline constexpr size_t kMetadataTableSize = 300;

class PacketTrailerTransformer : public webrtc::FrameTransformerInterface {
 public:
  using Clock = std::function<int64_t()>;  // wall clock, microseconds since the Unix epoch

  explicit PacketTrailerTransformer(TrailerDirection direction,
                                    std::shared_ptr<PayloadCodecTable> codecs = nullptr, Clock clock = {});

  void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override;
  void RegisterTransformedFrameCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback> sink) override;
  void RegisterTransformedFrameSinkCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback> sink,
                                            uint32_t ssrc) override;
  void UnregisterTransformedFrameCallback() override;
  void UnregisterTransformedFrameSinkCallback(uint32_t ssrc) override;

  void set_enabled(bool enabled) { enabled_.store(enabled); }
  bool enabled() const { return enabled_.load(); }

  // Send side: the metadata of a captured frame, keyed by its capture time truncated to the ms.
  void StoreSendMetadata(int64_t capture_time_us, uint64_t user_timestamp, uint32_t frame_id,
                         std::vector<uint8_t> user_data);
  // Receive side: takes the entry of an RTP timestamp out of the table.
  std::optional<FrameMetadata> TakeReceivedMetadata(uint32_t rtp_timestamp);
  size_t received_metadata_count() const;

  void SetPublishObserver(std::unique_ptr<webrtc_bridge::packet_trailer::ffi::VideoPublishTimingObserverWrapper> box);
  void ClearPublishObserver();
  void SetSubscribeObserver(
      std::unique_ptr<webrtc_bridge::packet_trailer::ffi::VideoSubscribeTimingObserverWrapper> box);
  void ClearSubscribeObserver();
  void NotifyPublishTiming(uint32_t stage, uint64_t user_timestamp, uint32_t frame_id);
  void NotifySubscribeTiming(uint32_t stage, uint64_t user_timestamp, uint32_t frame_id,
                             std::optional<int64_t> time = std::nullopt);

 protected:
  ~PacketTrailerTransformer() override = default;

 private:
  void TransformSend(std::unique_ptr<webrtc::TransformableFrameInterface> frame);
  void TransformReceive(std::unique_ptr<webrtc::TransformableFrameInterface> frame);
  rtc::scoped_refptr<webrtc::TransformedFrameCallback> SinkFor(uint32_t ssrc) const;
  void StoreReceivedMetadata(uint32_t rtp_timestamp, FrameMetadata metadata);
  bool IsAv1(const webrtc::TransformableFrameInterface& frame) const;

  const TrailerDirection direction_;
  const std::shared_ptr<PayloadCodecTable> codecs_;
  const Clock clock_;
  std::atomic<bool> enabled_{true};

  mutable std::mutex sink_mutex_;
  rtc::scoped_refptr<webrtc::TransformedFrameCallback> sink_;
  std::unordered_map<uint32_t, rtc::scoped_refptr<webrtc::TransformedFrameCallback>> ssrc_sinks_;

  std::mutex send_mutex_;
  std::unordered_map<int64_t, FrameMetadata> send_metadata_;
  std::deque<int64_t> send_order_;

  mutable std::mutex receive_mutex_;
  std::unordered_map<uint32_t, FrameMetadata> receive_metadata_;
  std::deque<uint32_t> receive_order_;
  uint32_t last_ssrc_ = 0;

  std::mutex publish_mutex_;
  std::atomic<bool> publish_set_{false};
  std::shared_ptr<webrtc_bridge::packet_trailer::ffi::VideoPublishTimingObserverWrapper> publish_observer_;
  std::mutex subscribe_mutex_;
  std::atomic<bool> subscribe_set_{false};
  std::shared_ptr<webrtc_bridge::packet_trailer::ffi::VideoSubscribeTimingObserverWrapper> subscribe_observer_;
};

}  // namespace livekit_ffi
