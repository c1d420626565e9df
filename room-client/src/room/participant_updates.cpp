// Participants joining, changing and leaving, from the server's participant records, and the
// handlers that turn every change of a participant into one room event.
#include "room/room.h"
#include "room/sid.h"
#include "zorv_rt/log.h"

namespace livekit::room {

namespace lp = livekit_protocol;
using participant::ParticipantState;

namespace {
// The logger is made on the first call rather than during static initialisation, and then kept.
auto& log() {
  static auto logger = zorv_rt::logger("livekit::room");
  return logger;
}

// The handlers every participant of the room shares: they hold the dispatcher, never the room.
void install_participant_handlers(participant::ParticipantHandlers& h, const EventDispatcher& dispatcher) {
  h.track_muted.set([dispatcher](Participant p, TrackPublication publication) {
    dispatcher.dispatch(RoomEvent{RoomEvent::TrackMuted{std::move(p), std::move(publication)}});
  });
  h.track_unmuted.set([dispatcher](Participant p, TrackPublication publication) {
    dispatcher.dispatch(RoomEvent{RoomEvent::TrackUnmuted{std::move(p), std::move(publication)}});
  });
  h.metadata_changed.set([dispatcher](Participant p, std::string old_metadata, std::string metadata) {
    dispatcher.dispatch(
        RoomEvent{RoomEvent::ParticipantMetadataChanged{std::move(p), std::move(old_metadata), std::move(metadata)}});
  });
  h.name_changed.set([dispatcher](Participant p, std::string old_name, std::string name) {
    dispatcher.dispatch(RoomEvent{RoomEvent::ParticipantNameChanged{std::move(p), std::move(old_name), std::move(name)}});
  });
  h.attributes_changed.set([dispatcher](Participant p, std::map<std::string, std::string> changed) {
    dispatcher.dispatch(RoomEvent{RoomEvent::ParticipantAttributesChanged{std::move(p), std::move(changed)}});
  });
  h.permission_changed.set([dispatcher](Participant p, std::optional<lp::ParticipantPermission> permission) {
    dispatcher.dispatch(RoomEvent{RoomEvent::ParticipantPermissionChanged{std::move(p), std::move(permission)}});
  });
}
}  // namespace

// The room must already be owned by a shared_ptr when this runs, so it cannot be called from the
// constructor: weak_from_this would be empty there, and every encryption state report would be
// dropped.
void Room::install_local_handlers() {
  install_participant_handlers(*local_.inner()->handlers, dispatcher_);
  auto& local = *local_.local();
  local.local_track_published.set([dispatcher = dispatcher_, e2ee = e2ee_](LocalParticipant p,
                                                                          LocalTrackPublication publication) {
    log()->debug("local track published: {}", publication.sid().value);
    auto track = publication.track();
    // publish_track links the track before it calls this handler, so this is a guard: without a
    // track, neither the encryption nor the listeners hear of the publication.
    if (!track) {
      log()->error("local track published without its track: {}", publication.sid().value);
      return;
    }
    // Encryption is told first, so it knows the track before any listener does. The order is also
    // needed because the next line moves both arguments away.
    e2ee.on_local_track_published(publication, p);
    dispatcher.dispatch(RoomEvent{RoomEvent::LocalTrackPublished{std::move(publication), std::move(*track), std::move(p)}});
  });
  local.local_track_unpublished.set([dispatcher = dispatcher_, e2ee = e2ee_](LocalParticipant p,
                                                                            LocalTrackPublication publication) {
    log()->debug("local track unpublished: {}", publication.sid().value);
    e2ee.on_local_track_unpublished(publication, p);
    dispatcher.dispatch(RoomEvent{RoomEvent::LocalTrackUnpublished{std::move(publication), std::move(p)}});
  });
  // Frame cryptors report from the library's thread; the room may be gone by then.
  e2ee_.on_state_changed([weak = weak_from_this(), dispatcher = dispatcher_](const std::string& identity,
                                                                             e2ee::FrameCryptionState state) {
    auto room = weak.lock();
    if (!room) return;
    std::optional<Participant> who;
    // The local participant is compared separately because it is not kept among the remote ones.
    // An identity that matches neither leaves `who` empty, and the report is dropped.
    if (room->local_.identity().value == identity) {
      who.emplace(room->local_);
    } else if (auto remote = room->participant_by_identity(identity)) {
      who.emplace(*remote);
    }
    if (who) dispatcher.dispatch(RoomEvent{RoomEvent::E2eeStateChanged{std::move(*who), state}});
  });
}

// Only converts the record. The sid and identity are taken as they are, so a caller has to check
// them first, as handle_participant_update does. The record's tracks are not read here; they come
// in through update_info.
participant::ParticipantInner::Create Room::participant_from_record(const lp::ParticipantInfo& info,
                                                                  std::shared_ptr<rtc_engine::RtcEngine> engine) {
  participant::ParticipantInner::Create create;
  create.engine = std::move(engine);
  create.sid = participant::ParticipantSid{info.sid};
  create.identity = participant::ParticipantIdentity{info.identity};
  create.name = info.name;
  create.state = participant::participant_state_from_proto(static_cast<std::int32_t>(info.state));
  create.metadata = info.metadata;
  create.attributes = info.attributes;
  create.kind = participant::participant_kind_from_proto(static_cast<std::int32_t>(info.kind));
  create.kind_details = participant::kind_details_from_proto(info.kind_details);
  create.joined_at_ms = info.joined_at_ms;
  create.permission = info.permission;
  create.client_protocol = info.client_protocol;
  create.capabilities = participant::capabilities_from_proto(info.capabilities);
  return create;
}

// Builds the participant, sets its handlers and only then enters it in the maps, so nobody can
// find one whose events would be lost. It raises no event itself: the caller announces the
// participant and then applies the record's tracks.
RemoteParticipant Room::create_participant(const lp::ParticipantInfo& info) {
  auto create = participant_from_record(info, engine_);
  RemoteParticipant p(participant::ParticipantInner::create(std::move(create)),
                      std::make_shared<participant::RemoteParticipantState>(
                          options_.engine.session.signal_options.auto_subscribe));

  auto& remote = *p.remote()->handlers;
  remote.track_published.set([dispatcher = dispatcher_](RemoteParticipant who, RemoteTrackPublication publication) {
    dispatcher.dispatch(RoomEvent{RoomEvent::TrackPublished{std::move(publication), std::move(who)}});
  });
  remote.track_unpublished.set([dispatcher = dispatcher_](RemoteParticipant who, RemoteTrackPublication publication) {
    dispatcher.dispatch(RoomEvent{RoomEvent::TrackUnpublished{std::move(publication), std::move(who)}});
  });
  remote.track_subscribed.set([dispatcher = dispatcher_, e2ee = e2ee_](RemoteParticipant who,
                                                                      RemoteTrackPublication publication,
                                                                      RemoteTrack track) {
    // Called before the event so that decryption is arranged when listeners get the track, and
    // before the moves below empty the arguments.
    e2ee.on_track_subscribed(track, publication, who);
    dispatcher.dispatch(RoomEvent{RoomEvent::TrackSubscribed{std::move(track), std::move(publication), std::move(who)}});
  });
  remote.track_unsubscribed.set([dispatcher = dispatcher_, e2ee = e2ee_](RemoteParticipant who,
                                                                        RemoteTrackPublication publication,
                                                                        RemoteTrack track) {
    // The cryptor is found by identity and track sid together, and both are read before `who` and
    // the publication are moved into the event.
    e2ee.remove_frame_cryptor(who.identity(), publication.sid());
    dispatcher.dispatch(
        RoomEvent{RoomEvent::TrackUnsubscribed{std::move(track), std::move(publication), std::move(who)}});
  });
  remote.track_subscription_failed.set([dispatcher = dispatcher_](RemoteParticipant who, TrackSid sid,
                                                                  std::string error) {
    dispatcher.dispatch(RoomEvent{RoomEvent::TrackSubscriptionFailed{
        std::move(who), std::move(sid), "no publication with the track's sid appeared: " + error}});
  });
  // A second set of handlers: those above belong to the remote side alone, while these are the
  // ones that the local participant has as well.
  auto& h = *p.inner()->handlers;
  install_participant_handlers(h, dispatcher_);
  h.encryption_status_changed.set([dispatcher = dispatcher_](Participant who, bool encrypted) {
    dispatcher.dispatch(RoomEvent{RoomEvent::ParticipantEncryptionStatusChanged{std::move(who), encrypted}});
  });

  // Both maps change under one lock, so a reader sees them agree. If "ann" goes from sid A to sid
  // B, A is erased first; otherwise it would go on leading to the new participant.
  std::unique_lock lock(participants_mutex_);
  if (auto replaced = remote_.find(info.identity); replaced != remote_.end())
    identity_by_sid_.erase(replaced->second.sid().value);
  remote_.insert_or_assign(info.identity, p);
  identity_by_sid_.insert_or_assign(info.sid, info.identity);
  return p;
}

// Records are applied in order, and each raises its own events as it goes. The closing
// ParticipantsUpdated lists this participant and the remote ones already known; a newly created
// one is announced by ParticipantConnected instead.
void Room::handle_participant_update(const std::vector<lp::ParticipantInfo>& updates) {
  std::vector<Participant> updated;
  // Read once, so an update of this participant within the list does not change what the later
  // records are compared with.
  const auto self_sid = local_.sid().value;
  const auto self_identity = local_.identity().value;
  for (const auto& record : updates) {
    // A record the room cannot key safely is dropped; the others of the list still apply.
    if (!is_participant_sid(record.sid) || record.identity.empty()) {
      log()->warn("ignoring participant record with invalid sid {:?}", record.sid);
      continue;
    }
    // Either match is enough: a record with this participant's identity under another sid updates
    // the local participant and is not turned into a remote one.
    if (record.sid == self_sid || record.identity == self_identity) {
      if (auto r = Participant::update_info(local_.inner(), Participant(local_), record); !r)
        log()->warn("ignoring record of this participant: {}", r.error());
      updated.emplace_back(local_);
      continue;
    }
    auto by_sid = participant_by_sid(record.sid);
    if (by_sid && by_sid->identity().value != record.identity) {
      // A sid names one participant for good: a record that moves it to another identity is
      // not believed (procedure calls and streams are keyed by identity).
      log()->warn("ignoring participant record: sid {} changed identity from {} to {}", record.sid,
                  by_sid->identity().value, record.identity);
      continue;
    }
    // If "ann" is known under sid A and a record says sid B, A's participant is taken down with
    // all its events before B is announced. This has to precede creation, as the remote map has
    // one place for each identity.
    if (auto same_identity = participant_by_identity(record.identity);
        same_identity && same_identity->sid().value != record.sid) {
      // The same identity under a new sid: the old participant left.
      handle_participant_disconnected(*same_identity);
    }
    if (record.state == lp::ParticipantInfo::State::Disconnected) {
      // A departure of somebody unknown is ignored. For a known participant the record is applied
      // first, so the disconnect event carries its last details.
      if (by_sid) {
        by_sid->update_info(record);
        handle_participant_disconnected(*by_sid);
      }
      continue;
    }
    if (by_sid) {
      // Taken before the update, because ParticipantActive is raised only on the step into that
      // state and not for each later record that repeats it.
      const auto before = Participant(*by_sid).state();
      by_sid->update_info(record);
      if (before != ParticipantState::Active && Participant(*by_sid).state() == ParticipantState::Active)
        dispatcher_.dispatch(RoomEvent{RoomEvent::ParticipantActive{*by_sid}});
      updated.emplace_back(*by_sid);
      continue;
    }
    auto created = create_participant(record);
    // Announced before update_info adds the record's tracks, so listeners hear of a participant
    // before its first TrackPublished.
    dispatcher_.dispatch(RoomEvent{RoomEvent::ParticipantConnected{created}});
    // The new participant already took its state from the record, so the update below would show
    // no change to Active; the event has to be raised here.
    if (Participant(created).state() == ParticipantState::Active)
      dispatcher_.dispatch(RoomEvent{RoomEvent::ParticipantActive{created}});
    created.update_info(record);
    // Comes last because the publications of the record exist only after update_info.
    adopt_early_tracks(created);
  }
  // A list that held only new, departed or ignored participants raises no such event.
  if (!updated.empty()) dispatcher_.dispatch(RoomEvent{RoomEvent::ParticipantsUpdated{std::move(updated)}});
}

void Room::handle_participant_disconnected(const RemoteParticipant& participant) {
  // Goes over a copy, since unpublish_track erases from the real list. The tracks go first, so
  // their events come before ParticipantDisconnected.
  for (const auto& [sid, publication] : participant.track_publications()) participant.unpublish_track(sid);
  const auto identity = participant.identity().value;
  {
    // Only this participant's own entry: a newer one under the same identity stays.
    std::unique_lock lock(participants_mutex_);
    auto it = remote_.find(identity);
    // The participant object is compared, not just the identity, so a late call for an old
    // participant cannot remove its successor.
    if (it != remote_.end() && it->second.inner() == participant.inner()) {
      // The sid entry is erased only while it still leads to this identity, and before the
      // participant is erased, because the sid is read from that entry.
      if (auto sid = identity_by_sid_.find(it->second.sid().value); sid != identity_by_sid_.end() && sid->second == identity)
        identity_by_sid_.erase(sid);
      remote_.erase(it);
    }
  }
  // Streams and procedure calls are told by identity, after the maps have let the participant go
  // and before listeners hear of it. The stream channel may not exist, and a failed send is
  // ignored.
  if (incoming_streams_) (void)incoming_streams_->send(data_stream::ParticipantLeftInput{identity});
  rpc_.client->fail_participant(identity);
  dispatcher_.dispatch(RoomEvent{RoomEvent::ParticipantDisconnected{participant}});
  // The server need not say that one who left stopped speaking: the list drops them now.
  std::optional<std::vector<Participant>> speakers;
  {
    std::unique_lock lock(speakers_mutex_);
    if (std::erase_if(active_speakers_, [&](const Participant& p) { return p.inner() == participant.inner(); }) > 0)
      speakers = active_speakers_;
  }
  // Set only if the participant was in the list, so the departure of a silent one raises no
  // speaker event. The list was copied under the lock and is sent after its release.
  if (speakers) dispatcher_.dispatch(RoomEvent{RoomEvent::ActiveSpeakersChanged{std::move(*speakers)}});
}

// Disconnects every remote participant whose identity is not in the given set; an empty set
// therefore removes them all.
void Room::reconcile_participants(const std::set<std::string>& seen_identities) {
  std::vector<RemoteParticipant> absent;
  {
    // The absent ones are only collected under this lock. Disconnecting them here would deadlock,
    // because handle_participant_disconnected takes the same mutex exclusively.
    std::shared_lock lock(participants_mutex_);
    for (const auto& [identity, p] : remote_)
      if (!seen_identities.contains(identity)) absent.push_back(p);
  }
  for (const auto& p : absent) {
    log()->info("synthesizing disconnect for absent participant: {}", p.identity().value);
    handle_participant_disconnected(p);
  }
}

std::optional<Participant> Room::find_participant_by_sid(const std::string& sid) const {
  // A malformed sid is turned away before any lookup. The local participant is then tried first,
  // since the remote maps do not hold it.
  if (!is_participant_sid(sid)) return std::nullopt;
  if (local_.sid().value == sid) return Participant(local_);
  if (auto remote = participant_by_sid(sid)) return Participant(*remote);
  return std::nullopt;
}

}  // namespace livekit::room
