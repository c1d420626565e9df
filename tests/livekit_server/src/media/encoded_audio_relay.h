#pragma once
// Forwarding a received audio track without decoding it. The publisher's encoded frames
// (encrypted ones in an encrypted room) are taken off the server's receiver before its decoder;
// each subscriber's sender encodes a steady carrier tone and, through a frame transformer,
// sends the publisher's next frame in place of each carrier frame. What reaches the subscriber
// is byte for byte what the publisher sent, at the sender's own pace.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <api/frame_transformer_interface.h>
#include <api/rtp_receiver_interface.h>
#include <api/rtp_sender_interface.h>

#include "livekit_ffi/audio_track_source.h"
#include "livekit_ffi/media_stream.h"
#include "livekit_ffi/peer_connection_factory.h"
#include "media/frame_census.h"
#include "media/level_meter.h"

namespace livekit_test::media {

// The frames taken so far, numbered; a few are kept for senders that lag.
struct AudioFrameQueue {
  std::mutex mutex;
  std::deque<std::vector<uint8_t>> frames;
  uint64_t first = 0;  // number of frames.front()
  uint64_t next() const { return first + frames.size(); }
};

class EncodedAudioRelay {
 public:
  // Starts taking the receiver's frames (they no longer reach the server's decoder), counting
  // them in `tally` and handing the audio levels their packets carry to `levels` when given.
  static std::shared_ptr<EncodedAudioRelay> start(const std::shared_ptr<livekit_ffi::PeerConnectionFactory>& factory,
                                                  rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver,
                                                  const std::string& id, std::shared_ptr<FrameTally> tally = nullptr,
                                                  std::shared_ptr<LevelMeter> levels = nullptr);
  ~EncodedAudioRelay();

  // The carrier track to send to subscribers.
  const std::shared_ptr<livekit_ffi::MediaStreamTrack>& track() const { return track_; }
  // Makes a subscriber's sender of track() send the publisher's frames.
  void attach(webrtc::RtpSenderInterface& sender) const;

 private:
  EncodedAudioRelay() = default;

  std::shared_ptr<AudioFrameQueue> queue_ = std::make_shared<AudioFrameQueue>();
  rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver_;
  std::shared_ptr<livekit_ffi::AudioTrackSource> source_;
  std::shared_ptr<livekit_ffi::MediaStreamTrack> track_;
  std::atomic<bool> stop_{false};
  std::thread carrier_;  // feeds the carrier tone every 10 ms
};

}  // namespace livekit_test::media
