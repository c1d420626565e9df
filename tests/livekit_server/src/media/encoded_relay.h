#pragma once
// Forwarding a received video track without decoding it: the encoded frames the publisher sent
// (encrypted ones in an encrypted room) are taken off the server's receiver before its decoder
// and pass, byte for byte, into a local track whose sender uses the bridge's pass-through
// encoder. Key-frame requests of the subscribers go back to the publisher. Used for tracks
// published with end-to-end encryption, which the server cannot decode.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <api/media_stream_interface.h>
#include <api/rtp_receiver_interface.h>

#include "livekit_ffi/media_stream.h"
#include "livekit_ffi/peer_connection_factory.h"
#include "livekit_ffi/video_track_source.h"
#include "media/frame_census.h"

namespace bridge_test {
class Courier;
}

namespace livekit_test::media {

// The backend of the bridge's encoder factory that sends pre-encoded frames as they are.
inline constexpr uint32_t kPassThroughEncoder = 6;

class EncodedVideoRelay : public std::enable_shared_from_this<EncodedVideoRelay> {
 public:
  // Starts taking the receiver's frames (they no longer reach the server's decoder), counting
  // them in `tally` when given; null when the receiver is not video.
  static std::shared_ptr<EncodedVideoRelay> start(const std::shared_ptr<livekit_ffi::PeerConnectionFactory>& factory,
                                                  rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver,
                                                  const std::string& id, std::shared_ptr<FrameTally> tally = nullptr);
  ~EncodedVideoRelay();

  // The local track to send to subscribers (their senders on the pass-through encoder).
  const std::shared_ptr<livekit_ffi::MediaStreamTrack>& track() const { return track_; }

  // One received frame (any thread).
  void take(std::vector<uint8_t> bytes, bool key, int width, int height, uint8_t payload_type);

 private:
  EncodedVideoRelay() = default;
  std::optional<uint32_t> codec_of(uint8_t payload_type);  // worker

  rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver_;
  std::shared_ptr<livekit_ffi::VideoTrackSource> source_;
  std::shared_ptr<livekit_ffi::MediaStreamTrack> track_;
  std::unique_ptr<bridge_test::Courier> worker_;  // hands frames on off the library's threads
  std::mutex mutex_;
  int width_ = 0, height_ = 0;  // of the last key frame
  std::map<uint8_t, uint32_t> codecs_;  // worker only: payload type to pass-through codec number
};

}  // namespace livekit_test::media
