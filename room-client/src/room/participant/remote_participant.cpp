/*
 * Keeps a remote participant's publications in step with the server's records and with arriving
 * media, and turns changes on the subscriber's side into signal requests. A record adds, updates
 * or removes publications; adding one wires its handlers, which spawn request coroutines on the
 * runtime or pass events on to the participant's handlers. Media is tied to its publication by sid
 * and may arrive before the record that announces it. The publications sit in a map under
 * publications_mutex, and lookups hand out copies, so no handler is called with that lock held.
 */
#include <algorithm>
#include <fmt/format.h>
#include <unordered_set>

#include "room/participant/engine_requests.h"
#include "room/participant/participant.h"
#include "zorv_rt/log.h"
#include "zorv_rt/time.h"

namespace livekit::room::participant {
namespace lp = livekit_protocol;
namespace {
constexpr std::string_view kTarget = "livekit::room::participant::remote_participant";
using namespace std::chrono_literals;

// Without a runtime the request is dropped: the coroutine has not started and is simply destroyed.
// A spawned one is detached, so nobody waits for it or sees how it ends.
void spawn_request(const std::optional<zorv_rt::Handle>& runtime, boost::asio::awaitable<void> task, const char* name) {
  if (!runtime) return;
  runtime->spawn(std::move(task), name).detach();
}

// Requests that go by size pass Low together with the real width and height; the quality request
// passes its quality with 0 by 0.
lp::SignalRequest track_settings(const TrackSid& sid, bool disabled, lp::VideoQuality quality, uint32_t width,
                                 uint32_t height) {
  lp::UpdateTrackSettings s;
  s.track_sids = {sid.value};
  s.disabled = disabled;
  s.quality = quality;
  s.width = width;
  s.height = height;
  lp::SignalRequest r;
  r.message = lp::SignalRequest::TrackSetting{std::move(s)};
  return r;
}

boost::asio::awaitable<void> send_subscription_update(std::shared_ptr<rtc_engine::RtcEngine> engine,
                                                      std::string participant_sid, RemoteTrackPublication p, bool wanted) {
  lp::UpdateSubscription u;
  const auto sid = p.sid().value;
  // The track is named twice, in the flat list and again under its participant's sid.
  u.track_sids = {sid};
  u.subscribe = wanted;
  u.participant_tracks.push_back(lp::ParticipantTracks{participant_sid, {sid}});
  lp::SignalRequest r;
  r.message = lp::SignalRequest::Subscription{std::move(u)};
  co_await send_signal_request(std::move(engine), std::move(r));
}

// Switches that come fast one after another may be sent in any order; each request says the
// state at its sending, so the last one the server gets is the state now.
boost::asio::awaitable<void> send_enabled_settings(std::shared_ptr<rtc_engine::RtcEngine> engine,
                                                   RemoteTrackPublication p) {
  // Held to the end of the coroutine, through the send, so settings requests of one publication go
  // out one at a time. The state is read only once the lock is held: off and on in quick
  // succession may send "enabled" twice, but not a stale "disabled" last.
  auto order = co_await p.remote()->settings_order.lock();
  const auto [w, h] = p.dimension();
  co_await send_signal_request(std::move(engine), track_settings(p.sid(), !p.is_enabled(), lp::VideoQuality::Low, w, h));
}

boost::asio::awaitable<void> send_dimension_settings(std::shared_ptr<rtc_engine::RtcEngine> engine,
                                                     RemoteTrackPublication p, uint32_t w, uint32_t h) {
  // The size is the one given with the change, while the enabled state is read under the lock, so
  // a resize does not wake a track that was disabled meanwhile.
  auto order = co_await p.remote()->settings_order.lock();
  co_await send_signal_request(std::move(engine), track_settings(p.sid(), !p.is_enabled(), lp::VideoQuality::Low, w, h));
}

boost::asio::awaitable<void> send_quality_settings(std::shared_ptr<rtc_engine::RtcEngine> engine,
                                                   RemoteTrackPublication p, lp::VideoQuality quality) {
  auto order = co_await p.remote()->settings_order.lock();
  zorv_rt::logger(kTarget)->info("subscriber: sending UpdateTrackSettings to SFU: track={}, quality=Ok({})",
                                 p.sid().value, publication::enum_name(quality));
  co_await send_signal_request(std::move(engine), quality_settings_request(p, quality));
}

}  // namespace

// A paused subscription stays paused: the pause travels with the new quality.
lp::SignalRequest quality_settings_request(const RemoteTrackPublication& publication, lp::VideoQuality quality) {
  // Disabled counts only while subscribed: subscribed and disabled gives true, unsubscribed and
  // disabled gives false.
  const bool paused = publication.is_subscribed() && !publication.is_enabled();
  return track_settings(publication.sid(), paused, quality, 0, 0);
}

ParticipantSid RemoteParticipant::sid() const { return Participant(*this).sid(); }
ParticipantIdentity RemoteParticipant::identity() const { return Participant(*this).identity(); }

void RemoteParticipant::update_info(lp::ParticipantInfo info) const {
  const Participant self(*this);
  // Copied out because the record itself is moved into the base update on the next line. If that
  // update is refused, the publications stay untouched.
  auto tracks = info.tracks;
  if (auto r = Participant::update_info(inner_, self, std::move(info)); !r) {
    zorv_rt::logger(kTarget)->warn("participant update refused: {}", r.error());
    return;
  }
  // Collects the sids this record names; the loop at the end unpublishes whatever is not among
  // them.
  std::unordered_set<std::string> seen;
  for (auto& t : tracks) {
    if (!TrackSid::valid(t.sid)) {
      zorv_rt::logger(kTarget)->warn("track update refused: invalid track sid: {}", t.sid);
      continue;
    }
    const TrackSid sid{t.sid};
    if (auto existing = get_track_publication(sid)) {
      // A refused update still counts as seen, so the publication stays with its old details.
      if (auto r = existing->update_info(t); !r) zorv_rt::logger(kTarget)->warn("track update refused: {}", r.error());
    } else {
      // Created without a track: the media comes separately, through add_subscribed_media_track.
      auto inner = TrackPublication::create(t, std::nullopt);
      if (!inner) {
        zorv_rt::logger(kTarget)->warn("track refused: {}", inner.error());
        continue;
      }
      RemoteTrackPublication publication(*inner, std::make_shared<publication::RemotePublicationState>(remote_->auto_subscribe));
      // Added, with its handlers wired, before the event goes out, so a listener can act on the
      // publication at once.
      add_publication(publication);
      remote_->handlers->track_published.call(*this, publication);
    }
    seen.insert(sid.value);
  }
  // The record is the full list, so an empty one unpublishes everything. The loop runs over a
  // copy, which lets unpublish_track erase from the real map meanwhile.
  for (const auto& [sid, p] : track_publications())
    if (!seen.contains(sid.value)) unpublish_track(sid);
}

// Also called for a publication that is already listed, when its media arrives; the handlers are
// then set again.
void RemoteParticipant::add_publication(const RemoteTrackPublication& publication) const {
  Participant::add_publication(inner_, Participant(*this), TrackPublication(publication));
  auto& h = publication.remote()->handlers;
  auto engine = inner_->engine;
  const auto inner = inner_->runtime;  // where the request tasks run
  const std::string participant_sid = sid().value;
  h.subscription_update_needed.set([inner, engine, participant_sid](RemoteTrackPublication p, bool wanted) {
    spawn_request(inner, send_subscription_update(engine, participant_sid, std::move(p), wanted), "subscription_update");
  });
  // The participant owns the publication, which owns these handlers, so a strong reference here
  // would keep all of them alive in a circle. Once the participant is gone, the event is dropped.
  const WeakParticipant self{Participant(*this)};
  auto handlers = remote_->handlers;
  h.subscribed.set([self, handlers](RemoteTrackPublication p, track::RemoteTrack t) {
    if (auto participant = self.lock())
      handlers->track_subscribed.call(std::get<RemoteParticipant>(participant->value()), std::move(p), std::move(t));
  });
  h.unsubscribed.set([self, handlers](RemoteTrackPublication p, track::RemoteTrack t) {
    if (auto participant = self.lock())
      handlers->track_unsubscribed.call(std::get<RemoteParticipant>(participant->value()), std::move(p), std::move(t));
  });
  // The new value is ignored on purpose: the request reads the state when it is sent.
  h.enabled_status_changed.set([inner, engine](RemoteTrackPublication p, bool enabled) {
    (void)enabled;
    spawn_request(inner, send_enabled_settings(engine, std::move(p)), "enabled_settings");
  });
  h.video_dimensions_changed.set([inner, engine](RemoteTrackPublication p, uint32_t w, uint32_t hh) {
    spawn_request(inner, send_dimension_settings(engine, std::move(p), w, hh), "dimension_settings");
  });
  h.video_quality_changed.set([inner, engine](RemoteTrackPublication p, lp::VideoQuality q) {
    spawn_request(inner, send_quality_settings(engine, std::move(p), q), "quality_settings");
  });
}

void RemoteParticipant::unpublish_track(const TrackSid& sid) const {
  // An unknown sid ends here, so a second call for the same track raises no second event.
  auto publication = get_track_publication(sid);
  if (!publication) return;
  if (auto t = publication->track()) {
    t->inner()->disable();
    // Cleared while the handlers are still in place, so that an unsubscribed event from this step
    // still gets through; they are emptied only below.
    publication->set_track(std::nullopt);
  }
  if (auto removed = Participant::remove_publication(inner_, Participant(*this), sid)) {
    if (auto* r = removed->as_remote()) {
      auto& h = r->remote()->handlers;
      // Copies of the publication may outlive its removal. With empty handlers, they no longer
      // send subscription requests or report to the participant.
      h.subscription_update_needed.set([](RemoteTrackPublication, bool) {});
      h.subscribed.set([](RemoteTrackPublication, track::RemoteTrack) {});
      h.unsubscribed.set([](RemoteTrackPublication, track::RemoteTrack) {});
    }
  }
  remote_->handlers->track_unpublished.call(*this, *publication);
}

std::optional<RemoteTrackPublication> RemoteParticipant::get_track_publication(const TrackSid& sid) const {
  // The lock covers only the lookup; the caller gets a copy. An entry that is not remote counts as
  // not found.
  std::shared_lock lock(inner_->publications_mutex);
  auto it = inner_->publications.find(sid);
  if (it == inner_->publications.end() || !it->second.as_remote()) return std::nullopt;
  return *it->second.as_remote();
}

std::unordered_map<TrackSid, RemoteTrackPublication> RemoteParticipant::track_publications() const {
  std::unordered_map<TrackSid, RemoteTrackPublication> out;
  std::shared_lock lock(inner_->publications_mutex);
  for (const auto& [sid, p] : inner_->publications)
    if (auto* r = p.as_remote()) out.emplace(sid, *r);
  return out;
}

boost::asio::awaitable<void> RemoteParticipant::add_subscribed_media_track(
    TrackSid sid, std::shared_ptr<livekit_ffi::MediaStreamTrack> media,
    std::shared_ptr<livekit_ffi::RtpTransceiver> transceiver) const {
  // Media can arrive before the record that announces its track, so the list is checked again
  // every 50 ms for up to five seconds.
  const auto deadline = zorv_rt::now() + 5s;
  auto publication = get_track_publication(sid);
  while (!publication && zorv_rt::now() < deadline) {
    // The minimum cuts the last sleep short at the deadline, and a lookup follows each sleep, so a
    // publication that appears at the very end is still found.
    co_await zorv_rt::sleep_until(std::min(zorv_rt::now() + 50ms, deadline));
    publication = get_track_publication(sid);
  }
  if (!publication) {
    zorv_rt::logger(kTarget)->error("could not find published track with sid: {}", sid.debug());
    remote_->handlers->track_subscription_failed.call(*this, sid, sid.value);
    co_return;
  }
  const bool video = publication->kind() == track::TrackKind::Video;
  // The null check has to come first. After it, the kinds must agree: an "audio" track for a video
  // publication gives false against true and is refused.
  if (!media || (media->kind() == "video") != video) {
    zorv_rt::logger(kTarget)->error("media track of {} does not match the publication's kind", sid.debug());
    remote_->handlers->track_subscription_failed.call(*this, sid, sid.value);
    co_return;
  }
  auto made = track::make_remote_track(publication->sid(), publication->name(), std::move(media), std::move(transceiver));
  track::RemoteTrack remote = std::visit([](auto& t) { return track::RemoteTrack(t); }, made);
  // The new track gets its details from the publication, so that sid, source and mute state are
  // right before anybody sees it.
  lp::TrackInfo info;
  info.sid = publication->sid().value;
  info.name = publication->name();
  info.type = video ? lp::TrackType::Video : lp::TrackType::Audio;
  info.source = track::track_source_to_proto(publication->source());
  info.muted = publication->is_muted();
  (void)remote.to_track().update_info(info);
  (void)remote.to_track().set_muted(info.muted);
  // The order matters: handlers are wired and the track is enabled before set_track links it, so
  // the subscribed event finds its handler and carries a track that is already running.
  add_publication(*publication);
  remote.inner()->enable();
  publication->set_track(remote);
}

void RemoteParticipant::update_data_encryption(bool encrypted) const {
  {
    // Unset takes the first value; one unencrypted packet marks the data unencrypted for good.
    std::unique_lock lock(inner_->data_encryption_mutex);
    // 2 is unset, 1 encrypted and 0 unencrypted. The inputs true, false, true store 1, 0 and 0
    // again; the last changes nothing and returns without a status update.
    auto& stored = inner_->data_encryption;
    if (stored == 2) {
      stored = encrypted ? 1 : 0;
    } else if (stored == 1 && !encrypted) {
      stored = 0;
    } else {
      return;
    }
  }
  // Reached only after a change, and with the lock already released.
  Participant::update_encryption_status(inner_, Participant(*this));
}

}  // namespace livekit::room::participant
