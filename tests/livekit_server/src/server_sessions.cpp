// Joins, resumes and leaving, and what a participant asks of the server on its signaling
// connection.
#include <algorithm>
#include <utility>

#include "livekit_ffi/rtc_runtime.h"
#include "livekit_ffi/rtp_objects.h"
#include "zorv_platform/audio/sound_priority.h"
#include "server_impl.h"

namespace livekit_test {

using media::ParticipantMedia;

// Departures travel in this message too, as a record whose state is Disconnected.
lp::SignalResponse update_of(std::vector<lp::ParticipantInfo> participants) {
  lp::SignalResponse r;
  r.message = lp::SignalResponse::Update{lp::ParticipantUpdate{std::move(participants)}};
  return r;
}

lp::SignalResponse leave_of(lp::LeaveRequest::Action action, lp::DisconnectReason reason) {
  lp::LeaveRequest leave;
  // Only Disconnect forbids the client to come back; with any other action can_reconnect is true.
  leave.can_reconnect = action != lp::LeaveRequest::Action::Disconnect;
  leave.action = action;
  leave.reason = reason;
  lp::SignalResponse r;
  r.message = lp::SignalResponse::Leave{std::move(leave)};
  return r;
}

// Every voice of every call crosses the server's network thread (the sockets of all its
// connections) and worker thread (every voice channel it receives and sends): they run at the
// sound priority, as the threads after them on a voice's way here do already.
void MediaServer::raise_media_threads(livekit_ffi::PeerConnectionFactory& factory) {
  // The call takes no thread to act on, so it is posted to run on each of the two threads itself.
  for (auto* thread : {factory.runtime()->network_thread(), factory.runtime()->worker_thread()})
    thread->PostTask([] { zorv_platform::audio::raise_to_sound_priority(); });
}

void MediaServer::Impl::install() {
  raise_media_threads(*factory);
  if (options.detect_speakers) detect_speakers(true);
  counting_frames = options.count_frames;
  // The callbacks below hold the Impl weakly. The server that keeps them belongs to the Impl, so a
  // shared_ptr in them would keep both alive for ever. weak_from_this also means that install must
  // run once a shared_ptr owns the Impl, not from its constructor.
  std::weak_ptr<Impl> weak = weak_from_this();
  server.set_upgrade("/rtc", Upgrade::accept(std::nullopt));
  server.set_upgrade("/rtc/v1", Upgrade::accept(std::nullopt));
  // A missing or unverifiable token is answered with 401 and a join query that cannot be read with
  // 400; nullopt lets the upgrade go on. opened depends on these checks, as it takes the value of
  // both results without testing them. The credentials are copied in, so the check does not need
  // the Impl.
  server.on_upgrade([credentials = options.credentials](const RecordedRequest& request) -> std::optional<HttpAnswer> {
    auto token = room::request_token(request.header("Authorization"), request.query);
    if (!token) return HttpAnswer{401, {}, "no token", {}, false};
    auto claims = verify_access_token(*token, credentials);
    if (!claims) return HttpAnswer{401, {}, claims.error(), {}, false};
    auto query = room::read_join_query(request.path, request.query);
    if (!query) return HttpAnswer{400, {}, query.error(), {}, false};
    return std::nullopt;
  });
  server.on_session(
      [weak](std::shared_ptr<SignalSession> session, const RecordedRequest& request) {
        if (auto self = weak.lock()) self->opened(std::move(session), request);
      },
      [weak](SignalSession& session) {
        if (auto self = weak.lock()) self->session_ended(session);
      });
  server.on_request([weak](SignalSession& session, const lp::SignalRequest& request) {
    if (auto self = weak.lock()) self->received(session, request);
  });
}

// The connection is returned as a copy, so callers can use its session and media without the lock
// even if retire erases the entry meanwhile.
std::optional<MediaServer::Impl::Connection> MediaServer::Impl::connection_of(const std::string& sid) const {
  std::lock_guard lock(mutex);
  auto it = connections.find(sid);
  return it == connections.end() ? std::nullopt : std::optional(it->second);
}

// Sessions are found by their address. The entry is made by opened or resume and erased by
// session_ended, after which the session belongs to nobody here.
std::optional<std::string> MediaServer::Impl::sid_of(const SignalSession& session) const {
  std::lock_guard lock(mutex);
  auto it = by_session.find(&session);
  return it == by_session.end() ? std::nullopt : std::optional(it->second);
}

std::optional<MediaServer::Impl::Connection> MediaServer::Impl::find(const std::string& room,
                                                                     const std::string& identity) const {
  auto sid = rooms.sid_of(room, identity);
  return sid ? connection_of(*sid) : std::nullopt;
}

// A message for a sid without a connection or session is dropped silently. It is taken by value
// because with_data_tracks works on it before it goes out.
void MediaServer::Impl::send(const std::string& sid, lp::SignalResponse message) {
  with_data_tracks(message);
  auto c = connection_of(sid);
  if (c && c->session) c->session->send(std::move(message));
}

void MediaServer::Impl::send_to_room(const std::string& room, const lp::SignalResponse& message,
                                     const std::string& except_sid) {
  for (auto& sid : rooms.members(room))
    if (sid != except_sid) send(sid, message);
}

void MediaServer::Impl::opened(std::shared_ptr<SignalSession> session, const RecordedRequest& request) {
  // The gate admitted only verified tokens.
  auto claims =
      verify_access_token(room::request_token(request.header("Authorization"), request.query).value_or(""), options.credentials)
          .value();
  auto query = room::read_join_query(request.path, request.query).value();
  // A resume keeps the participant's sid, registry record and media and only changes the session,
  // so none of the joining steps below may run for it.
  if (query.reconnect) {
    resume(std::move(session), query);
    return;
  }
  auto outcome = rooms.join(claims.room, claims.identity, claims.name, query.client_protocol, query.capabilities);
  const std::string sid = outcome.self.sid;
  // When the join pushed out an earlier sid, that sid's connection, tracks and media are let go
  // before the new ones are set up.
  if (outcome.replaced_sid) retire(*outcome.replaced_sid);

  // The hooks live as long as the media, which `connections` holds, so a shared_ptr to the Impl
  // here would close a circle. The sid is captured by value because the hooks are called long
  // after this function returns.
  std::weak_ptr<Impl> weak = weak_from_this();
  media::MediaHooks hooks;
  hooks.signal = [weak, sid](lp::SignalResponse m) {
    if (auto self = weak.lock()) self->send(sid, std::move(m));
  };
  hooks.data = [weak, sid](bool reliable, std::vector<uint8_t> bytes) {
    if (auto self = weak.lock()) self->relay(sid, reliable, bytes);
  };
  hooks.data_track = [weak, sid](std::vector<uint8_t> bytes) {
    if (auto self = weak.lock()) self->route_data_track(sid, bytes);
  };
  hooks.track = [weak, sid](std::shared_ptr<livekit_ffi::MediaStreamTrack> track, livekit_ffi::MediaType type,
                            std::string mid, std::shared_ptr<livekit_ffi::RtpReceiver> receiver) {
    if (auto self = weak.lock()) self->track_arrived(sid, std::move(track), type, mid, receiver);
  };
  hooks.track_ended = [weak, sid](std::string mid) {
    if (auto self = weak.lock()) self->track_ended(sid, mid);
  };
  hooks.subscribed = [weak](std::string track_sid) {
    if (auto self = weak.lock()) self->track_subscribed(track_sid);
  };
  auto media = ParticipantMedia::create(factory, query.single_peer_connection, std::move(hooks));
  std::vector<Published> existing;
  {
    // The connection is added and the published tracks are copied under one lock. A track arriving
    // at the same moment is then not missed: either it is already in this copy, or track_arrived
    // takes the lock later and finds the new connection.
    std::lock_guard lock(mutex);
    media->set_answer_delay(answer_delay);
    if (options.relay_media) media->relay_media_to_participant();
    connections[sid] = Connection{session, media, query.single_peer_connection};
    by_session[session.get()] = sid;
    existing = published;
  }

  lp::JoinResponse join;
  join.room = rooms.room_record(claims.room);
  join.participant = outcome.self;
  join.other_participants = outcome.others;
  with_data_tracks(join.other_participants);
  join.server_version = "1.9.0";
  join.subscriber_primary = !query.single_peer_connection;
  join.fast_publish = options.fast_publish;
  join.ping_interval = options.ping_interval;
  join.ping_timeout = options.ping_timeout;
  {
    std::lock_guard lock(mutex);
    // These are read just before the answer is built, so a call to answer_joins_with made before
    // this point still counts.
    join.ice_servers = join_ice_servers;
    join.client_configuration = join_configuration;
  }
  lp::SignalResponse answer;
  answer.message = lp::SignalResponse::Join{std::move(join)};
  // The join answer is queued before media->start() and handle_offer, so whatever this media
  // signals through hooks.signal comes after it.
  session->send(std::move(answer));
  tell_speakers(sid);

  for (auto& other : rooms.others(sid)) send(other, update_of({outcome.self}));
  media->start();
  if (query.publisher_offer) media->handle_offer(*query.publisher_offer);
  // `published` holds the tracks of all rooms on the server, hence the comparison. With A
  // publishing in room r1 and B in room r2, a newcomer to r1 is forwarded A's track only.
  for (auto& p : existing)
    if (p.sid != sid && rooms.room_of(p.sid) == rooms.room_of(sid))
      media->forward_track(p.track, p.stream_id, p.track_sid, p.undecoded);
  refresh_dynacast(claims.room);
}

void MediaServer::Impl::resume(std::shared_ptr<SignalSession> session, const room::JoinQuery& query) {
  bool refuse;
  lp::ReconnectResponse response;
  lp::LeaveRequest::Action action;
  lp::DisconnectReason reason;
  {
    // The decision and the change of session share one lock, so retire cannot erase the connection
    // between the check and the assignment.
    std::lock_guard lock(mutex);
    response = resume_answer;
    action = refusal_action;
    reason = refusal_reason;
    // Three things refuse a resume: the test's switch, a sid with no connection (never joined, or
    // retired since), and a participant already told to leave.
    refuse = refuse_resume || !connections.contains(query.participant_sid) ||
             departing.contains(query.participant_sid);
    if (!refuse) {
      connections[query.participant_sid].session = session;
      by_session[session.get()] = query.participant_sid;
    }
  }
  if (refuse) {
    // The answer goes straight to the new session, since a refused session is not entered in
    // `connections` and send could not reach it.
    session->send(leave_of(action, reason));
    return;
  }
  signal_back(query.participant_sid);
  // The stored answer is shared by all resumes, so this participant's own number is put into the
  // copy.
  response.last_message_seq = rooms.last_reliable(query.participant_sid);
  lp::SignalResponse message;
  message.message = lp::SignalResponse::Reconnect{std::move(response)};
  session->send(std::move(message));
  // The resumed participant hears who is in the room now, as after a join; whoever it no
  // longer hears of has left meanwhile.
  std::vector<lp::ParticipantInfo> present;
  for (const auto& other : rooms.others(query.participant_sid))
    if (auto info = rooms.info(other)) present.push_back(*info);
  session->send(update_of(std::move(present)));
}

void MediaServer::Impl::received(SignalSession& session, const lp::SignalRequest& request) {
  auto sid = sid_of(session);
  // Requests from a session that is no longer in by_session are ignored, as are empty ones. A kind
  // of request with no branch below has no effect here; pings, for one, are answered by the
  // session itself.
  if (!sid || !request.message) return;
  auto c = connection_of(*sid);
  if (!c) return;
  const auto& m = *request.message;
  // The local name hides the method of the same name, hence the this-> inside it.
  auto tell_others = [&] { this->tell_others(*sid); };
  if (auto* offer = std::get_if<lp::SignalRequest::Offer>(&m)) {
    c->media->handle_offer(offer->value);
  } else if (auto* answer = std::get_if<lp::SignalRequest::Answer>(&m)) {
    c->media->handle_answer(answer->value);
  } else if (auto* trickle = std::get_if<lp::SignalRequest::Trickle>(&m)) {
    c->media->handle_trickle(trickle->value);
  } else if (auto* add = std::get_if<lp::SignalRequest::AddTrack>(&m)) {
    {
      std::lock_guard lock(mutex);
      // The lock is held for the check only, because the registry and the sends that follow must
      // run without it.
      if (refuse_tracks) return;
    }
    auto track = rooms.add_track(*sid, add->value);
    lp::SignalResponse published_response;
    // The answer pairs the cid the client chose with the registry's record of the track, which is
    // how the client learns the track's sid. It is sent before the others are told.
    published_response.message = lp::SignalResponse::TrackPublished{lp::TrackPublishedResponse{add->value.cid, track}};
    session.send(std::move(published_response));
    tell_others();
  } else if (auto* mute = std::get_if<lp::SignalRequest::Mute>(&m)) {
    // The others are told only when the registry reports success, as with the two track updates
    // below.
    if (rooms.set_muted(*sid, mute->value.sid, mute->value.muted)) tell_others();
  } else if (auto* audio = std::get_if<lp::SignalRequest::UpdateAudioTrack>(&m)) {
    if (rooms.update_audio_track(*sid, audio->value)) tell_others();
  } else if (auto* video = std::get_if<lp::SignalRequest::UpdateVideoTrack>(&m)) {
    if (rooms.update_video_track(*sid, video->value)) tell_others();
  } else if (auto* update = std::get_if<lp::SignalRequest::UpdateMetadata>(&m)) {
    // Everyone hears of it, the participant too: that is how it learns the change took.
    if (auto info = rooms.update_metadata(*sid, update->value))
      if (auto room = rooms.room_of(*sid)) send_to_room(*room, update_of({*info}));
  } else if (auto* setting = std::get_if<lp::SignalRequest::TrackSetting>(&m)) {
    track_settings(*sid, setting->value);
  } else if (auto* subscription = std::get_if<lp::SignalRequest::Subscription>(&m)) {
    this->subscription(*sid, subscription->value);
  } else if (auto* permission = std::get_if<lp::SignalRequest::SubscriptionPermission>(&m)) {
    subscription_permission(*sid, permission->value);
  } else if (auto* sync = std::get_if<lp::SignalRequest::SyncState>(&m)) {
    std::lock_guard lock(mutex);
    // Only the latest sync state of each participant is kept, until retire erases it.
    sync_states[*sid] = sync->value;
  } else if (handle_data_track_request(*sid, session, m)) {
  } else if (std::holds_alternative<lp::SignalRequest::Leave>(m)) {
    // Removing updates the registry and tells the others; retiring then lets go of the connection
    // and media. Neither does the other's part.
    remove_from_room(*sid);
    retire(*sid);
  }
}

void MediaServer::Impl::session_ended(SignalSession& session) {
  std::string sid;
  bool told_to_leave;
  {
    std::lock_guard lock(mutex);
    auto it = by_session.find(&session);
    // A session whose resume was refused was never entered in by_session, so its end changes
    // nothing.
    if (it == by_session.end()) return;
    sid = it->second;
    told_to_leave = departing.contains(sid);
    by_session.erase(it);
  }
  // send_leave has already taken such a participant out of the room, so only its connection is
  // left to let go. The mark was read under the lock above, before retire erases it.
  if (told_to_leave)
    retire(sid);
  else
    signal_lost(sid);
}

void MediaServer::Impl::tell_others(const std::string& sid) {
  if (auto info = rooms.info(sid))
    for (auto& other : rooms.others(sid)) send(other, update_of({*info}));
}

void MediaServer::Impl::track_arrived(const std::string& sid, std::shared_ptr<livekit_ffi::MediaStreamTrack> track,
                                      livekit_ffi::MediaType type, const std::string& mid,
                                      const std::shared_ptr<livekit_ffi::RtpReceiver>& receiver) {
  auto kind = type == livekit_ffi::MediaType::Audio ? lp::TrackType::Audio : lp::TrackType::Video;
  // This matches the media with a track announced earlier by AddTrack. Without a match, the media
  // track's own id serves as the track sid.
  auto info = rooms.claim_track_for_media(sid, kind, mid, track->id());
  std::string track_sid = info ? info->sid : track->id();
  // Participant sid P1 and track sid T1 give "P1|T1". The id differs for each track, so
  // track_ended can stop forwarding one and leave the publisher's others running.
  std::string stream_id = sid + "|" + track_sid;
  // The server cannot decode what the publisher encrypted: such media goes out as it came.
  std::shared_ptr<media::EncodedVideoRelay> video_relay;
  media::Undecoded undecoded;
  auto tally = frame_tally(sid, kind);
  std::shared_ptr<media::LevelMeter> meter;
  if (info && info->encryption != lp::Encryption::Type::None) {
    if (kind == lp::TrackType::Video && receiver) {
      video_relay = media::EncodedVideoRelay::start(factory, receiver->rtc_object(), track_sid, tally);
      // If the relay does not start, `track` stays the receiver's own and `undecoded` stays unset
      // for video.
      if (video_relay) {
        track = video_relay->track();
        undecoded.video = true;
      }
    } else if (receiver) {
      // Sealed audio is heard by the levels its packets carry, as a real media server hears it.
      meter = std::make_shared<media::LevelMeter>();
      undecoded.audio = media::EncodedAudioRelay::start(factory, receiver->rtc_object(), track_sid, tally, meter);
      if (undecoded.audio) track = undecoded.audio->track();
      else meter = nullptr;
    }
  }
  // The relays were handed the tally when they started, so a counter is put on the receiver only
  // where no relay is in use.
  if (tally && !undecoded && receiver)
    receiver->rtc_object()->SetDepacketizerToDecoderFrameTransformer(media::counting_transformer(tally));
  // Audio that is decoded here gets its meter from the track itself; relayed audio already has the
  // one its relay feeds.
  if (kind == lp::TrackType::Audio && !undecoded) meter = media::LevelMeter::attach(track);
  {
    std::lock_guard lock(mutex);
    // The track is listed before it is forwarded, so that someone joining during the loop below
    // finds it in opened's copy.
    published.push_back(Published{sid, track, stream_id, track_sid, mid, video_relay, undecoded, meter});
  }
  for (auto& other : rooms.others(sid)) {
    {
      std::lock_guard lock(mutex);
      // The pairs are (subscriber sid, track sid). The lock is released before connection_of,
      // which takes it again.
      if (forbidden.contains({other, track_sid})) continue;
    }
    if (auto c = connection_of(other)) c->media->forward_track(track, stream_id, track_sid, undecoded);
  }
}

std::shared_ptr<media::FrameTally> MediaServer::Impl::frame_tally(const std::string& sid, lp::TrackType kind) {
  auto room = rooms.room_of(sid);
  std::lock_guard lock(mutex);
  // A null tally means that frames are not counted, and the callers pass it on or test for it.
  if (!counting_frames || !room) return nullptr;
  // All participants of a room share one pair of tallies, and the first lookup creates the room's
  // entry.
  auto& tallies = frame_tallies[*room];
  return kind == lp::TrackType::Audio ? tallies.audio : tallies.video;
}

void MediaServer::Impl::track_subscribed(const std::string& track_sid) {
  {
    std::lock_guard lock(mutex);
    // The publisher is told once for each track: when a second participant subscribes to the same
    // sid, the insert fails and nothing is sent.
    if (!subscribed_tracks.insert(track_sid).second) return;
  }
  auto published = rooms.publisher_of(track_sid);
  if (!published) return;
  lp::SignalResponse r;
  r.message = lp::SignalResponse::TrackSubscribed{lp::TrackSubscribed{track_sid}};
  send(published->first, std::move(r));
}

void MediaServer::Impl::track_ended(const std::string& sid, const std::string& mid) {
  std::optional<Published> ended;
  {
    std::lock_guard lock(mutex);
    // Both sid and mid must match, since a mid is unique only within one peer connection: two
    // publishers may each have a mid "0".
    auto it = std::find_if(published.begin(), published.end(),
                           [&](const Published& p) { return p.sid == sid && p.mid == mid; });
    if (it == published.end()) return;
    // The copy keeps the track and its relay alive until the subscribers have stopped forwarding
    // it.
    ended = *it;
    published.erase(it);
  }
  for (auto& other : rooms.others(sid))
    if (auto c = connection_of(other)) c->media->stop_forwarding(ended->stream_id);
  // If the registry no longer has the track, neither the publisher nor the others are told.
  if (!rooms.remove_track(sid, ended->track_sid)) return;
  lp::SignalResponse unpublished;
  unpublished.message = lp::SignalResponse::TrackUnpublished{lp::TrackUnpublishedResponse{ended->track_sid}};
  send(sid, std::move(unpublished));
  tell_others(sid);
}

void MediaServer::Impl::remove_from_room(const std::string& sid) {
  // The others and the room must be read before rooms.leave, after which the sid no longer leads
  // to them.
  auto others = rooms.others(sid);
  auto room = rooms.room_of(sid);
  if (auto gone = rooms.leave(sid))
    for (auto& other : others) send(other, update_of({*gone}));
  dynacast.forget(sid);
  // The participant's wishes are forgotten first, so that the new reckoning for the room leaves
  // them out.
  if (room) refresh_dynacast(*room);
}

void MediaServer::Impl::retire(const std::string& sid) {
  data_tracks_left(sid);
  std::shared_ptr<ParticipantMedia> media;
  std::vector<Published> gone;  // let go outside the lock: a relay's end waits for the library
  {
    std::lock_guard lock(mutex);
    departing.erase(sid);
    sync_states.erase(sid);
    auto it = connections.find(sid);
    // A second call for the same sid stops here, so media is failed and handed on once only.
    if (it == connections.end()) return;
    media = it->second.media;
    connections.erase(it);
    std::erase_if(published, [&](Published& p) {
      if (p.sid != sid) return false;
      // The sid was compared before this move, and erase_if applies the test once to each element,
      // so an emptied entry is not looked at again.
      gone.push_back(std::move(p));
      return true;
    });
  }
  // The peer connections fail at once, while the remaining work is left to retire_later. Nobody in
  // the room is told here; that is remove_from_room's part.
  media->fail();
  retire_later(std::move(media));
}

void MediaServer::Impl::shutdown() {
  stop_departures();
  detect_speakers(false);
  // The list starts with media still waiting from earlier calls to retire; the live connections
  // are added below.
  std::vector<std::shared_ptr<ParticipantMedia>> all = stop_retirement();
  std::vector<Published> gone;
  {
    std::lock_guard lock(mutex);
    for (auto& [sid, c] : connections) all.push_back(c.media);
    connections.clear();
    gone.swap(published);
  }
  // This runs without the lock, since a media hook may call back into the Impl and take it. `gone`
  // lets go of the relays only when the function returns, after all media has shut down.
  for (auto& m : all) m->shutdown();
}

}  // namespace livekit_test
