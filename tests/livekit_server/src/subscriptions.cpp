// What subscribers ask of the tracks they receive: pausing a track gives them its stream
// state, and the qualities they want become the publishers' dynacast updates.
#include <algorithm>

#include "server_impl.h"

namespace livekit_test {

namespace {

// Wraps the state of one track in a signal response of its own, so a request that pauses two
// tracks produces two messages to the subscriber.
lp::SignalResponse stream_state_of(const std::string& publisher, const std::string& track_sid, bool paused) {
  lp::StreamStateUpdate update;
  update.stream_states.push_back(
      lp::StreamStateInfo{publisher, track_sid, paused ? lp::StreamState::Paused : lp::StreamState::Active});
  lp::SignalResponse r;
  r.message = lp::SignalResponse::StreamStateUpdate{std::move(update)};
  return r;
}

}  // namespace

// Records the wish of subscriber `sid` for the listed tracks, skipping tracks nobody publishes and
// the subscriber's own. Where dynacast.set returns a value, the subscriber is told whether that
// stream is now paused or active; an empty result sends nothing. The publishers are brought up to
// date once, after the loop, so a request naming several tracks is worked out as a whole.
void MediaServer::Impl::track_settings(const std::string& sid, const lp::UpdateTrackSettings& settings) {
  auto room = rooms.room_of(sid);
  if (!room) return;
  for (auto& track_sid : settings.track_sids) {
    auto published = rooms.publisher_of(track_sid);
    if (!published || published->first == sid) continue;
    room::TrackWish wish;
    wish.disabled = settings.disabled;
    // One non-zero dimension is enough to choose by size: 320x0 goes through quality_for_size,
    // while 0x0 falls back to the quality the client named.
    wish.quality = settings.width || settings.height
                       ? room::quality_for_size(published->second, settings.width, settings.height)
                       : settings.quality;
    if (auto paused = dynacast.set(sid, track_sid, wish)) send(sid, stream_state_of(published->first, track_sid, *paused));
  }
  refresh_dynacast(*room);
}

void MediaServer::Impl::subscription(const std::string& sid, const lp::UpdateSubscription& update) {
  auto room = rooms.room_of(sid);
  if (!room) return;
  // The request is const, so its list is copied before the tracks grouped by participant are
  // appended to it.
  std::vector<std::string> track_sids = update.track_sids;
  for (auto& p : update.participant_tracks) track_sids.insert(track_sids.end(), p.track_sids.begin(), p.track_sids.end());
  // An unsubscribed track is one nobody here receives; it is no pause of a stream.
  for (auto& track_sid : track_sids) dynacast.set(sid, track_sid, room::TrackWish{!update.subscribe});
  refresh_dynacast(*room);
}

// Works through each pair of another participant in the room and a track of this publisher, and
// acts on the pairs whose permission changes. Repeating the same permissions therefore sends no
// messages and leaves forwarding alone.
void MediaServer::Impl::subscription_permission(const std::string& sid, const lp::SubscriptionPermission& permission) {
  auto room = rooms.room_of(sid);
  auto publisher = rooms.info(sid);
  if (!room || !publisher) return;
  for (auto& other : rooms.others(sid)) {
    auto subscriber = rooms.info(other);
    if (!subscriber) continue;
    for (auto& track : publisher->tracks) {
      // Entries can only add to the general setting. With all_participants true, an entry that
      // lists one track for a subscriber does not take the others away.
      bool allowed = permission.all_participants;
      for (auto& p : permission.track_permissions) {
        // The identity counts only when it is filled in; otherwise an entry giving just a sid
        // would match a subscriber whose identity is empty.
        const bool names = p.participant_sid == other || (!p.participant_identity.empty() && p.participant_identity == subscriber->identity);
        if (names && (p.all_tracks || std::find(p.track_sids.begin(), p.track_sids.end(), track.sid) != p.track_sids.end()))
          allowed = true;
      }
      // A copy, so that the sending and forwarding below can run after the mutex is released.
      std::optional<Published> forwarded;
      {
        std::lock_guard lock(mutex);
        // A pair that is not in `forbidden` is allowed, so a first message that allows everybody
        // changes nothing.
        const bool was_allowed = !forbidden.contains({other, track.sid});
        if (was_allowed == allowed) continue;
        if (allowed) forbidden.erase({other, track.sid});
        else forbidden.insert({other, track.sid});
        for (auto& p : published)
          if (p.track_sid == track.sid && p.sid == sid) forwarded = p;
      }
      lp::SignalResponse r;
      r.message = lp::SignalResponse::SubscriptionPermissionUpdate{lp::SubscriptionPermissionUpdate{sid, track.sid, allowed}};
      send(other, std::move(r));
      auto c = connection_of(other);
      // A track that is announced but has no entry in `published` stops here: the subscriber has
      // been told of the permission, but there is no media to start or stop.
      if (!c || !forwarded) continue;
      if (allowed) c->media->forward_track(forwarded->track, forwarded->stream_id, forwarded->track_sid, forwarded->undecoded);
      else c->media->stop_forwarding(forwarded->stream_id);
    }
  }
}

// Asks dynacast, for each video track in the room, which layers the members other than its
// publisher want. An empty answer means no message; otherwise the publisher gets the layers once
// for the track and again under each of its codecs, the same for all of them.
void MediaServer::Impl::refresh_dynacast(const std::string& room) {
  auto members = rooms.members(room);
  for (auto& [publisher, track] : rooms.tracks_in(room)) {
    if (track.type != lp::TrackType::Video) continue;
    std::vector<std::string> subscribers;
    for (auto& m : members)
      if (m != publisher) subscribers.push_back(m);
    auto layers = dynacast.update_for(track.sid, subscribers);
    if (!layers) continue;
    lp::SubscribedQualityUpdate update;
    update.track_sid = track.sid;
    update.subscribed_qualities = *layers;
    for (auto& codec : track.codecs) update.subscribed_codecs.push_back(lp::SubscribedCodec{codec.mime_type, *layers});
    lp::SignalResponse r;
    r.message = lp::SignalResponse::SubscribedQualityUpdate{std::move(update)};
    send(publisher, std::move(r));
  }
}

}  // namespace livekit_test
