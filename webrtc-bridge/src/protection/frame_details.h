#pragma once
// What the transformers need of a frame beyond tg_owt's frame interface. This WebRTC snapshot's
// TransformableFrameInterface tells neither the frame's codec nor its capture time, so:
//  - a frame object of ours (tests, local loops) may implement FrameDetails and say both;
//  - otherwise the codec comes from the payload type, through the codec table that the bridge fills
//    from the sender's or receiver's negotiated RTP parameters.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <api/frame_transformer_interface.h>
#include <api/rtp_parameters.h>

#include "protection/frame_format.h"

namespace livekit_ffi {

class FrameDetails {
 public:
  virtual ~FrameDetails() = default;
  // "video/H264", "video/AV1", ...; empty when not known.
  virtual std::string MimeType() const = 0;
  // Microseconds; absent when not known.
  virtual std::optional<int64_t> CaptureTimeUs() const = 0;
};

// Payload type to MIME type, shared by the transformers of one sender or receiver. A miss asks
// the owner to refresh the table (without waiting for it).
class PayloadCodecTable {
 public:
  void Update(const std::vector<webrtc::RtpCodecParameters>& codecs);
  void Set(int payload_type, std::string mime_type);
  std::optional<std::string> MimeFor(int payload_type) const;
  void SetRefresher(std::function<void()> refresher);
  // Counts the changes of the table: a reader that finds it unchanged may keep what MimeFor
  // told it. Raised after each change, under the table's lock.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<int, std::string> mime_by_type_;
  std::atomic<uint64_t> generation_{0};
  std::function<void()> refresher_;
};

// The frame's MIME type: from the frame itself, else from the table; empty when unknown.
std::string FrameMimeType(const webrtc::TransformableFrameInterface& frame,
                          const PayloadCodecTable* table);
std::optional<int64_t> FrameCaptureTimeUs(const webrtc::TransformableFrameInterface& frame);
webrtc::FrameCodec CodecFromMimeType(std::string_view mime_type);
bool IsAv1MimeType(std::string_view mime_type);

}  // namespace livekit_ffi
