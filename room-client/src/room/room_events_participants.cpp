// The room's handling of participants, their tracks, speakers and connection quality, and of
// the server's mute requests and dynacast for the local tracks.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "room/room.h"
#include "room/sid.h"
#include "room/speaker_order.h"
#include "zorv_rt/debug_fmt.h"
#include "zorv_rt/log.h"
#include "zorv_rt/time.h"

namespace livekit::room {

namespace lp = livekit_protocol;

namespace {
auto log() { return zorv_rt::logger("livekit::room"); }

// The separator goes in only once there is some output, so empty leading parts leave no trace: "",
// "a", "b" joined with ", " gives "a, b".
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += separator;
    out += p;
  }
  return out;
}
}  // namespace

void Room::on_engine_event(E::ParticipantUpdate& e) { handle_participant_update(e.updates); }

// Works out which participant and which track the media belongs to, then attaches it, or parks it
// when the participant is not known yet. The stream id has the form "participant sid|track part".
void Room::on_engine_event(E::MediaTrack& e) {
  if (!e.track || !e.transceiver) {
    log()->warn("received a media track without its track or transceiver");
    return;
  }
  const std::string stream_id = e.stream_ids.empty() ? std::string() : e.stream_ids.front();
  const auto bar = stream_id.find('|');
  // Exactly one bar is required: "a|b" passes, while "ab" and "a|b|c" are dropped.
  if (bar == std::string::npos || stream_id.find('|', bar + 1) != std::string::npos) {
    log()->debug("received track with an invalid track_id: {}", zorv_rt::debug_str(stream_id));
    return;
  }
  const std::string participant_sid = stream_id.substr(0, bar);
  const std::string stream_part = stream_id.substr(bar + 1);
  // The library's own id is the last resort; it stands only if neither the mid nor the stream id
  // gives a better one.
  std::string track_id = e.track->id();
  auto session = engine_->current_session();
  if (session && session->single_pc_mode()) {
    // One connection carries every track: the server named each media section's track.
    if (const auto mid = e.transceiver->mid(); !mid.empty()) {
      if (auto resolved = session->track_id_of_mid(mid)) {
        log()->debug("resolved track_id from mid: mid={}, track_id={}", mid, *resolved);
        track_id = *resolved;
      } else if (stream_part.starts_with("TR")) {
        // The stream id names the track too: better than the library's own id.
        log()->debug("no track_id for mid={}, using the stream's {}", mid, stream_part);
        track_id = stream_part;
      } else {
        log()->warn("could not resolve track_id for mid={}, using track.id()={}", mid, track_id);
      }
    }
  } else if (stream_part.size() >= 2 && stream_part.starts_with("TR")) {
    track_id = stream_part;
  }
  // This only warns. The sid checks below are what drop the track, so that nothing with a
  // malformed sid is attached or parked.
  if (!track_id.starts_with("TR"))
    log()->warn("track_id does not start with TR after resolution: track_id={}, stream_id={}", track_id, stream_part);
  if (!is_participant_sid(participant_sid)) {
    log()->warn("dropping remote track from an invalid participant sid: {}", zorv_rt::debug_str(participant_sid));
    return;
  }
  if (!is_track_sid(track_id)) {
    log()->error("dropping remote track due to invalid TrackSid: track_id={}, stream_id={}, err={}", track_id,
                 stream_part, zorv_rt::debug_str("invalid track sid: " + track_id));
    return;
  }
  if (auto p = participant_by_sid(participant_sid)) {
    attach_media_track(*p, track_id, std::move(e.track), std::move(e.transceiver));
    return;
  }
  // The track can overtake the participant update that announces its sender: keep it a while.
  EarlyTrack early{participant_sid, track_id, std::move(e.track), std::move(e.transceiver), 0};
  std::uint64_t id = 0;
  {
    std::lock_guard lock(early_tracks_mutex_);
    // The id is drawn under the same lock that guards the list, so each parked track has its own
    // and the timer below can find exactly its entry.
    id = early.id = ++next_early_track_;
    early_tracks_.push_back(std::move(early));
  }
  // The coroutine gets its state as parameters, not captures: parameters are copied into its
  // frame, whereas the lambda object is gone by the end of this statement, long before the sleep
  // ends. The weak pointer keeps the wait from holding the room.
  spawn_work(
      [](std::weak_ptr<Room> weak, std::uint64_t id, std::chrono::milliseconds wait) -> boost::asio::awaitable<void> {
        co_await zorv_rt::sleep(wait);
        auto room = weak.lock();
        if (!room) co_return;
        std::optional<EarlyTrack> expired;
        {
          std::lock_guard lock(room->early_tracks_mutex_);
          auto it = std::find_if(room->early_tracks_.begin(), room->early_tracks_.end(),
                                 [&](const EarlyTrack& t) { return t.id == id; });
          // No entry means adopt_early_tracks has taken the track in the meantime, so there is
          // nothing to report.
          if (it == room->early_tracks_.end()) co_return;
          // Moved out to a variable declared outside the locked block, so the media handles are
          // released only after the mutex is.
          expired = std::move(*it);
          room->early_tracks_.erase(it);
        }
        log()->error("received track from an unknown participant: {}", expired->participant_sid);
      }(weak_from_this(), id, options_.early_track_wait),
      "early track");
}

void Room::adopt_early_tracks(const RemoteParticipant& participant) {
  const auto sid = participant.sid().value;
  std::vector<EarlyTrack> mine;
  {
    std::lock_guard lock(early_tracks_mutex_);
    // Tracks of other participants move to the front and this one's to the back, both in arrival
    // order: A1, B1, A2 adopted for A leaves B1 in the list and attaches A1, then A2.
    auto it = std::stable_partition(early_tracks_.begin(), early_tracks_.end(),
                                    [&](const EarlyTrack& t) { return t.participant_sid != sid; });
    std::move(it, early_tracks_.end(), std::back_inserter(mine));
    early_tracks_.erase(it, early_tracks_.end());
  }
  // Attaching starts after the lock is released, so the list's mutex is not held while tasks are
  // spawned.
  for (auto& t : mine) attach_media_track(participant, t.track_sid, std::move(t.track), std::move(t.transceiver));
}

void Room::attach_media_track(const RemoteParticipant& participant, std::string track_sid,
                              std::shared_ptr<livekit_ffi::MediaStreamTrack> track,
                              std::shared_ptr<livekit_ffi::RtpTransceiver> transceiver) {
  // The participant is held by the task itself: the wait for its publication outlives this call.
  spawn_work(
      [](RemoteParticipant p, TrackSid sid, std::shared_ptr<livekit_ffi::MediaStreamTrack> media,
         std::shared_ptr<livekit_ffi::RtpTransceiver> t) -> boost::asio::awaitable<void> {
        co_await p.add_subscribed_media_track(std::move(sid), std::move(media), std::move(t));
      }(participant, TrackSid{std::move(track_sid)}, std::move(track), std::move(transceiver)),
      "track subscription");
}

void Room::on_engine_event(E::TrackMuted& e) {
  if (!is_track_sid(e.sid)) {
    log()->warn("Invalid track sid in mute request: {}", e.sid);
    return;
  }
  auto publication = local_.get_track_publication(TrackSid{e.sid});
  if (!publication) {
    log()->warn("Track not found in mute request: {}", e.sid);
    return;
  }
  // Audio tracks go through their own mute and unmute, other kinds only get the flag set. A
  // publication without a track skips this step, but its handler below is still called.
  if (auto track = publication->track()) {
    if (const auto* audio = std::get_if<track::LocalAudioTrack>(&track->value())) {
      e.muted ? audio->mute() : audio->unmute();
    } else {
      track->to_track().set_muted(e.muted);
    }
  }
  auto& handlers = *publication->inner()->handlers;
  (e.muted ? handlers.muted : handlers.unmuted).call(TrackPublication(*publication));
}

// Applies the server's report of which qualities are wanted to one local video track. Without
// dynacast, or when the sid does not lead to such a track, the update is ignored.
void Room::on_engine_event(E::SubscribedQualityUpdate& e) {
  if (!options_.dynacast) return;
  const auto& update = e.update;
  if (!is_track_sid(update.track_sid)) {
    log()->warn("dynacast: invalid track sid in subscribed quality update: {}", update.track_sid);
    return;
  }
  auto publication = local_.get_track_publication(TrackSid{update.track_sid});
  if (!publication) {
    log()->warn("dynacast: local track publication not found for sid {}", update.track_sid);
    return;
  }
  auto track = publication->track();
  const auto* video = track ? std::get_if<track::LocalVideoTrack>(&track->value()) : nullptr;
  if (!video) {
    log()->debug("dynacast: track {} is not a local video track, ignoring quality update", update.track_sid);
    return;
  }
  // A per-codec report takes precedence, and the flat quality list is read only when no codecs are
  // named.
  std::vector<lp::SubscribedQuality> chosen;
  if (!update.subscribed_codecs.empty()) {
    std::string codec(wire_name(publication->publish_options().video_codec));
    // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
    // char can hold. Both sides are lowered, so "VP8" matches "vp8".
    std::transform(codec.begin(), codec.end(), codec.begin(), [](unsigned char c) { return std::tolower(c); });
    log()->info("dynacast: SFU quality update for {}: subscribed_codecs={}, looking for codec '{}'", update.track_sid,
                zorv_rt::debug_str(join(participant::format_subscribed_codecs(update.subscribed_codecs), "; ")),
                codec);
    auto lower = [](std::string s) {
      std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
      return s;
    };
    auto it = std::find_if(update.subscribed_codecs.begin(), update.subscribed_codecs.end(),
                           [&](const lp::SubscribedCodec& c) { return lower(c.codec) == codec; });
    if (it == update.subscribed_codecs.end()) {
      log()->warn("dynacast: codec '{}' not found in subscribed_codecs, falling back to first", codec);
      // Taking the first entry is valid because this branch runs only for a non-empty codec list.
      it = update.subscribed_codecs.begin();
    }
    chosen = it->qualities;
  } else {
    log()->info("dynacast: SFU quality update for {} (legacy): [{}]", update.track_sid,
                join(participant::format_subscribed_qualities(update.subscribed_qualities), ", "));
    chosen = update.subscribed_qualities;
  }
  video->merge_subscribed_qualities(chosen);
  // A failure here is only logged; the merge above has already been made and is not undone.
  if (auto r = video->set_publishing_layers(chosen); !r)
    log()->error("dynacast: failed to set publishing layers for {}: {}", update.track_sid, r.error().to_string());
}

void Room::on_engine_event(E::RefreshPublishingLayers&) {
  if (!options_.dynacast) return;
  // Applies to each local video track the qualities it already remembers. Tracks with none are
  // skipped, and a failure on one does not stop the rest.
  for (const auto& [sid, publication] : local_.track_publications()) {
    auto track = publication.track();
    const auto* video = track ? std::get_if<track::LocalVideoTrack>(&track->value()) : nullptr;
    if (!video) continue;
    auto remembered = video->subscribed_qualities();
    if (!remembered) continue;
    if (auto r = video->set_publishing_layers(*remembered); !r)
      log()->warn("dynacast: failed to refresh publishing layers: {}", r.error().to_string());
  }
}

void Room::on_engine_event(E::LocalTrackSubscribed& e) {
  // A subscription may be reported before our publish has recorded its publication: then
  // there is nothing to announce.
  if (!is_track_sid(e.track_sid)) {
    log()->debug("ignoring subscription report for invalid track sid {:?}", e.track_sid);
    return;
  }
  auto publication = local_.get_track_publication(TrackSid{e.track_sid});
  if (!publication) return;
  auto track = publication->track();
  if (!track) {
    log()->debug("local track {} was subscribed while it had no track", e.track_sid);
    return;
  }
  dispatcher_.dispatch(RoomEvent{RoomEvent::LocalTrackSubscribed{std::move(*track)}});
}

void Room::on_engine_event(E::SpeakersChanged& e) {
  // The server names only the speakers whose state changed: one who goes on talking is not
  // named again and stays in the list. Those named come first in the update's order, the
  // others keep their places, so the stable sort keeps both orders among equal levels.
  std::vector<Participant> candidates;
  for (const auto& entry : e.speakers) {
    auto p = find_participant_by_sid(entry.sid);
    if (!p) continue;
    // Speaking state and level are written before the filter and the sort below, which read them
    // back from the participant's record. Somebody who stopped is a candidate too and falls out at
    // the filter.
    p->set_speaking(entry.active);
    p->set_audio_level(entry.level);
    candidates.push_back(std::move(*p));
  }
  {
    std::shared_lock lock(speakers_mutex_);
    candidates.insert(candidates.end(), active_speakers_.begin(), active_speakers_.end());
  }
  std::vector<Participant> speakers;
  for (auto& p : candidates) {
    // The first appearance wins, so a named speaker keeps its place from the update. With A and B
    // listed and an update saying B stopped and C started, the candidates are B, C, A, B and the
    // result before sorting is C, A.
    const bool listed = std::ranges::any_of(speakers, [&](const Participant& s) { return s.inner() == p.inner(); });
    if (!listed && p.record().speaking) speakers.push_back(std::move(p));
  }
  sort_active_speakers(speakers, [](const Participant& p) { return p.record().audio_level; });
  {
    std::unique_lock lock(speakers_mutex_);
    // The list is stored as a copy because the event then takes the original, and the dispatch
    // happens after the lock is released.
    active_speakers_ = speakers;
  }
  dispatcher_.dispatch(RoomEvent{RoomEvent::ActiveSpeakersChanged{std::move(speakers)}});
}

// Each entry whose participant is known gives its own event, even when the quality is the same as
// before; unknown sids are skipped.
void Room::on_engine_event(E::ConnectionQuality& e) {
  for (const auto& entry : e.updates) {
    const auto quality = participant::connection_quality_from_proto(static_cast<std::int32_t>(entry.quality));
    auto p = find_participant_by_sid(entry.participant_sid);
    if (!p) continue;
    p->set_connection_quality(quality);
    dispatcher_.dispatch(RoomEvent{RoomEvent::ConnectionQualityChanged{std::move(*p), quality}});
  }
}

}  // namespace livekit::room
