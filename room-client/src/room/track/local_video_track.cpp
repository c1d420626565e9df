/*
 * Wraps a local video media track in a handle whose state sits behind shared pointers, which is
 * why its setters can be const. Name, mute state and info updates go through a temporary Track
 * made from the handle, while the slots hold the subscribed qualities, the trailer handler and the
 * timing observer, each under its own mutex. Layer changes need a transceiver to be set first:
 * they read the sender's encodings, switch them by quality and write them back.
 */
#include "room/track/local_video_track.h"

#include <fmt/format.h>

#include "livekit_ffi/peer_connection_factory.h"
#include "livekit_ffi/rtc_runtime.h"
#include "livekit_ffi/rtp_objects.h"
#include "livekit_ffi/video_track_source.h"
#include "protection/packet_trailer_handler.h"
#include "room/track/track.h"
#include "zorv_rt/log.h"

namespace livekit::room::track {
namespace {
constexpr std::string_view kTarget = "livekit::room::track::local_video_track";
namespace lp = livekit_protocol;

std::string quality_name(lp::VideoQuality q) {
  switch (q) {
    case lp::VideoQuality::Low: return "Low";
    case lp::VideoQuality::Medium: return "Medium";
    case lp::VideoQuality::Off: return "Off";
    default: return "High";
  }
}
}  // namespace

// Every rid other than "q" and "h" counts as High, the empty one included.
lp::VideoQuality quality_from_rid(const std::string& rid) {
  if (rid == "q") return lp::VideoQuality::Low;
  if (rid == "h") return lp::VideoQuality::Medium;
  return lp::VideoQuality::High;
}

std::optional<LocalVideoTrack> LocalVideoTrack::create_video_track(
    const std::string& name, std::shared_ptr<livekit_ffi::VideoTrackSource> source,
    const std::shared_ptr<livekit_ffi::PeerConnectionFactory>& factory) {
  if (!factory || !source) return std::nullopt;
  // The source is passed without a move because the returned track keeps it as well. The media
  // track gets a fresh random id; the given name goes into the record only.
  auto media = factory->create_video_track(livekit_ffi::create_random_uuid(), source);
  if (!media) return std::nullopt;
  TrackRecord record;
  record.name = name;
  record.kind = TrackKind::Video;
  return LocalVideoTrack(std::make_shared<TrackInner>(std::move(record), std::move(media)), std::move(source));
}

LocalVideoTrack::LocalVideoTrack(std::shared_ptr<TrackInner> inner, std::shared_ptr<livekit_ffi::VideoTrackSource> source)
    : inner_(std::move(inner)), source_(std::move(source)), slots_(std::make_shared<LocalVideoSlots>()) {}

std::shared_ptr<livekit_ffi::VideoTrack> LocalVideoTrack::rtc_track() const {
  // The inner record holds a general media track, so the video type is recovered by a cast. A
  // failed cast means the record was built with something else, and the process aborts instead of
  // returning null.
  auto video = std::dynamic_pointer_cast<livekit_ffi::VideoTrack>(inner_->rtc_track);
  if (!video) {
    zorv_rt::logger(kTarget)->critical("internal error: entered unreachable code");
    std::abort();
  }
  return video;
}

TrackSid LocalVideoTrack::sid() const { return inner_->snapshot().sid; }
std::string LocalVideoTrack::name() const { return Track(*this).name(); }
bool LocalVideoTrack::is_muted() const { return Track(*this).is_muted(); }
void LocalVideoTrack::mute() const { (void)Track(*this).set_muted(true); }
void LocalVideoTrack::unmute() const { (void)Track(*this).set_muted(false); }

void LocalVideoTrack::set_transceiver(std::shared_ptr<livekit_ffi::RtpTransceiver> transceiver) const {
  // Tested before the move below, which leaves the parameter null whether or not a transceiver was
  // given.
  const bool clearing = !transceiver;
  inner_->set_transceiver(std::move(transceiver));
  if (clearing) {
    std::lock_guard lock(slots_->qualities_mutex);
    // The merged qualities go with the transceiver, so the next one starts without saved choices.
    // Replacing one transceiver directly by another keeps them.
    slots_->subscribed_qualities.reset();
  }
}

std::shared_ptr<livekit_ffi::RtpTransceiver> LocalVideoTrack::transceiver() const { return inner_->transceiver(); }

std::expected<void, std::string> LocalVideoTrack::update_info(livekit_protocol::TrackInfo info) const {
  return Track(*this).update_info(std::move(info));
}

void LocalVideoTrack::set_packet_trailer_handler(std::shared_ptr<livekit_ffi::PacketTrailerHandler> handler) const {
  std::optional<VideoTimingSender> observer;
  {
    std::lock_guard lock(slots_->timing_mutex);
    // Copied out so that the timing mutex is not held while the handler is called, nor together
    // with the trailer mutex.
    observer = slots_->publish_timing_observer;
  }
  // The handler is set up before it enters the slot, so packet_trailer_handler() does not hand it
  // out half configured. Without an observer, one it may carry from earlier use is cleared.
  if (handler) {
    if (observer)
      handler->set_publish_timing_observer(forward_publish_timing(std::move(*observer)));
    else
      handler->clear_publish_timing_observer();
  }
  // Declared before the lock so that it is destroyed after the unlock: if this was the last
  // reference, the old handler's destructor runs without the mutex.
  std::shared_ptr<livekit_ffi::PacketTrailerHandler> old;
  std::lock_guard lock(slots_->trailer_mutex);
  old = std::exchange(slots_->trailer_handler, std::move(handler));
}

void LocalVideoTrack::set_publish_timing_observer(std::optional<VideoTimingSender> observer) const {
  // Outlives the lock for the same reason. The stored observer is read when
  // set_packet_trailer_handler installs a handler.
  std::optional<VideoTimingSender> old;
  std::lock_guard lock(slots_->timing_mutex);
  old = std::exchange(slots_->publish_timing_observer, std::move(observer));
}

bool LocalVideoTrack::has_publish_timing_observer() const {
  std::lock_guard lock(slots_->timing_mutex);
  return slots_->publish_timing_observer.has_value();
}

std::shared_ptr<livekit_ffi::PacketTrailerHandler> LocalVideoTrack::packet_trailer_handler() const {
  std::lock_guard lock(slots_->trailer_mutex);
  return slots_->trailer_handler;
}

std::expected<void, RoomError> LocalVideoTrack::set_publishing_layers(const std::vector<lp::SubscribedQuality>& qualities) const {
  auto transceiver = this->transceiver();
  if (!transceiver) return std::unexpected(RoomError::internal("cannot set publishing layers: no transceiver"));
  auto sender = transceiver->sender();
  if (!sender) return std::unexpected(RoomError::internal("cannot set publishing layers: no transceiver"));
  auto log = zorv_rt::logger(kTarget);
  // Held over the whole read, change and write, so that no other call on this track,
  // publishing_layers included, reads the parameters in between.
  std::lock_guard lock(slots_->parameters_mutex);
  // A reader of the sender's parameters outside this track, between our read and our write,
  // moves the library's transaction id on and it refuses our write: read and apply again.
  constexpr int kAttempts = 4;
  for (int attempt = 1;; ++attempt) {
    // Each attempt works from fresh parameters and compares again, so if they already match the
    // request by then, it ends in success without a write. The fourth refusal is returned as the
    // error.
    auto params = sender->get_parameters();
    // Having no encodings counts as success, so the caller is not told that nothing was applied.
    if (params.encodings.empty()) {
      log->debug("dynacast: no sender encodings available, ignoring quality update");
      return {};
    }
    bool changed = false;
    std::string text;
    for (auto& e : params.encodings) {
      const auto quality = quality_from_rid(e.rid.empty() ? std::string("q") : e.rid);
      for (const auto& q : qualities) {
        // The first entry for a quality decides and later duplicates are ignored; a quality that
        // is not listed keeps its state. With q, h and f all active and only High disabled in the
        // list, f alone is switched off.
        if (q.quality != quality) continue;
        if (q.enabled != e.active) {
          e.active = q.enabled;
          changed = true;
        }
        break;
      }
      if (!text.empty()) text += ", ";
      text += fmt::format("{}({})={}", e.rid, quality_name(quality_from_rid(e.rid)), e.active ? "ON" : "off");
    }
    if (!changed) {
      log->debug("dynacast: layers unchanged [{}]", text);
      return {};
    }
    auto r = sender->set_parameters(params);
    if (r) {
      log->debug("dynacast: layers changed -> [{}]", text);
      return {};
    }
    if (attempt == kAttempts) return std::unexpected(RoomError::internal("failed to set sender parameters: " + r.error()));
    log->debug("dynacast: the sender refused the layers ({}), trying again", r.error());
  }
}

std::vector<PublishingLayer> LocalVideoTrack::publishing_layers() const {
  auto transceiver = this->transceiver();
  auto sender = transceiver ? transceiver->sender() : nullptr;
  if (!sender) {
    zorv_rt::logger(kTarget)->debug("dynacast: no transceiver, returning empty layers");
    return {};
  }
  std::vector<PublishingLayer> out;
  // Reading the parameters also moves the transaction id on, so a read without this mutex could
  // make a concurrent set_publishing_layers fail its write.
  std::lock_guard lock(slots_->parameters_mutex);
  for (const auto& e : sender->get_parameters().encodings) out.push_back({e.rid, e.active, quality_from_rid(e.rid)});
  return out;
}

void LocalVideoTrack::merge_subscribed_qualities(const std::vector<lp::SubscribedQuality>& update) const {
  std::lock_guard lock(slots_->qualities_mutex);
  auto& saved = slots_->subscribed_qualities;
  // Even an empty update creates the list, so nullopt means that nothing has been merged since
  // creation or since the transceiver was cleared.
  if (!saved) saved.emplace();
  for (const auto& q : update) {
    // Updates are partial and remove nothing: Low on and High on, merged with High off and Medium
    // on, gives Low on, High off, Medium on.
    auto it = std::find_if(saved->begin(), saved->end(), [&](const auto& s) { return s.quality == q.quality; });
    if (it != saved->end()) {
      it->enabled = q.enabled;
    } else {
      saved->push_back(q);
    }
  }
}

std::optional<std::vector<lp::SubscribedQuality>> LocalVideoTrack::subscribed_qualities() const {
  std::lock_guard lock(slots_->qualities_mutex);
  // Returns a copy, so the caller can use the list without the lock and does not see later merges.
  return slots_->subscribed_qualities;
}

}  // namespace livekit::room::track
