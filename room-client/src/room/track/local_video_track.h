#pragma once
// A camera or shared-screen track over the program's own video source, with the slots that
// publishing and dynacast fill: the sender's packet trailer handler, a publish timing observer
// and the per-quality flags the media server asked for last.
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/livekit_protocol.h"
#include "room/options/room_error.h"
#include "room/track/track_types.h"
#include "room/track/video_timing.h"

namespace livekit_ffi {
class VideoTrackSource;
class PacketTrailerHandler;
class PeerConnectionFactory;
class VideoTrack;
class RtpTransceiver;
}  // namespace livekit_ffi

namespace livekit::room::track {

struct TrackInner;

// One sender encoding as dynacast sees it.
struct PublishingLayer {
  std::string rid;
  bool active = false;
  livekit_protocol::VideoQuality quality{};
};

struct LocalVideoSlots {
  std::mutex trailer_mutex;
  std::shared_ptr<livekit_ffi::PacketTrailerHandler> trailer_handler;
  std::mutex timing_mutex;
  std::optional<VideoTimingSender> publish_timing_observer;
  std::mutex qualities_mutex;
  std::optional<std::vector<livekit_protocol::SubscribedQuality>> subscribed_qualities;
  // Held from reading the sender's parameters to writing them back: a read in between makes the
  // library refuse the write.
  std::mutex parameters_mutex;
};

// "q" Low, "h" Medium, anything else High.
livekit_protocol::VideoQuality quality_from_rid(const std::string& rid);

class LocalVideoTrack {
 public:
  // Empty when the factory cannot make the media track.
  static std::optional<LocalVideoTrack> create_video_track(
      const std::string& name, std::shared_ptr<livekit_ffi::VideoTrackSource> source,
      const std::shared_ptr<livekit_ffi::PeerConnectionFactory>& factory);

  LocalVideoTrack(std::shared_ptr<TrackInner> inner, std::shared_ptr<livekit_ffi::VideoTrackSource> source);

  const std::shared_ptr<TrackInner>& inner() const { return inner_; }
  const std::shared_ptr<livekit_ffi::VideoTrackSource>& source() const { return source_; }
  const std::shared_ptr<LocalVideoSlots>& slots() const { return slots_; }
  std::shared_ptr<livekit_ffi::VideoTrack> rtc_track() const;

  TrackSid sid() const;
  std::string name() const;
  bool is_muted() const;
  void mute() const;
  void unmute() const;
  // Clearing the transceiver also forgets the saved quality flags.
  void set_transceiver(std::shared_ptr<livekit_ffi::RtpTransceiver> transceiver) const;
  std::shared_ptr<livekit_ffi::RtpTransceiver> transceiver() const;
  std::expected<void, std::string> update_info(livekit_protocol::TrackInfo info) const;

  // Stores the sender's handler, first pointing its publish timing records at the observer
  // registered on this track (or at nothing).
  void set_packet_trailer_handler(std::shared_ptr<livekit_ffi::PacketTrailerHandler> handler) const;
  // Where the publish timing records of this track go once it is published; takes effect at
  // the next publish.
  void set_publish_timing_observer(std::optional<VideoTimingSender> observer) const;
  bool has_publish_timing_observer() const;
  std::shared_ptr<livekit_ffi::PacketTrailerHandler> packet_trailer_handler() const;

  // Switches the sender's encodings on and off by the server's per-quality flags.
  std::expected<void, RoomError> set_publishing_layers(const std::vector<livekit_protocol::SubscribedQuality>& qualities) const;
  std::vector<PublishingLayer> publishing_layers() const;
  // Merges an update into the saved flags (an entry of a known quality overwrites it).
  void merge_subscribed_qualities(const std::vector<livekit_protocol::SubscribedQuality>& update) const;
  std::optional<std::vector<livekit_protocol::SubscribedQuality>> subscribed_qualities() const;

 private:
  std::shared_ptr<TrackInner> inner_;
  std::shared_ptr<livekit_ffi::VideoTrackSource> source_;
  std::shared_ptr<LocalVideoSlots> slots_;
};

}  // namespace livekit::room::track
