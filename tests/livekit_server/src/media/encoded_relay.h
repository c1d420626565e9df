#pragma once
// Forwarding a received video track without decoding it: the encoded frames the publisher sent
// (encrypted ones in an encrypted room) pass, byte for byte, into a local track whose sender
// uses the bridge's pass-through encoder. Key-frame requests of the subscribers go back to
// the publisher. Used for tracks published with end-to-end encryption, which the server
// cannot decode.
#include <memory>
#include <mutex>
#include <string>

#include <api/media_stream_interface.h>
#include <api/video/recordable_encoded_frame.h>

#include "livekit_ffi/media_stream.h"
#include "livekit_ffi/peer_connection_factory.h"
#include "livekit_ffi/video_track_source.h"

namespace bridge_test {
class Courier;
}

namespace livekit_test::media {

// The backend of the bridge's encoder factory that sends pre-encoded frames as they are.
inline constexpr uint32_t kPassThroughEncoder = 6;

class EncodedVideoRelay final : public rtc::VideoSinkInterface<webrtc::RecordableEncodedFrame> {
 public:
  // Starts taking the received track's encoded frames; null when the track is not video.
  static std::shared_ptr<EncodedVideoRelay> start(const std::shared_ptr<livekit_ffi::PeerConnectionFactory>& factory,
                                                  const std::shared_ptr<livekit_ffi::MediaStreamTrack>& received,
                                                  const std::string& id);
  ~EncodedVideoRelay() override;

  // The local track to send to subscribers (their senders on the pass-through encoder).
  const std::shared_ptr<livekit_ffi::MediaStreamTrack>& track() const { return track_; }

  void OnFrame(const webrtc::RecordableEncodedFrame& frame) override;

 private:
  EncodedVideoRelay() = default;

  rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> received_source_;
  std::shared_ptr<livekit_ffi::VideoTrackSource> source_;
  std::shared_ptr<livekit_ffi::MediaStreamTrack> track_;
  std::unique_ptr<bridge_test::Courier> worker_;  // hands frames on off the library's threads
  std::mutex mutex_;
  int32_t width_ = 0, height_ = 0;  // of the last key frame
};

}  // namespace livekit_test::media
