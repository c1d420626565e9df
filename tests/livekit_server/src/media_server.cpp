// The glue of the media server: signaling sessions in, room decisions, media out.
#include "livekit_test/media_server.h"

#include <map>
#include <set>
#include <mutex>

#include "data_track/data_track_relay.h"
#include "livekit_ffi/peer_connection_factory.h"
#include "media/participant_media.h"
#include "protocol/codec.h"
#include "room/join_claims.h"
#include "room/room_registry.h"

namespace livekit_test {

namespace lp = livekit_protocol;
using media::ParticipantMedia;

namespace {

lp::SignalResponse update_of(std::vector<lp::ParticipantInfo> participants) {
  lp::SignalResponse r;
  r.message = lp::SignalResponse::Update{lp::ParticipantUpdate{std::move(participants)}};
  return r;
}

lp::SignalResponse leave_of(lp::LeaveRequest::Action action, lp::DisconnectReason reason) {
  lp::LeaveRequest leave;
  leave.can_reconnect = action != lp::LeaveRequest::Action::Disconnect;
  leave.action = action;
  leave.reason = reason;
  lp::SignalResponse r;
  r.message = lp::SignalResponse::Leave{std::move(leave)};
  return r;
}

std::vector<uint8_t> encode_packet(const lp::DataPacket& packet) {
  auto bytes = lp::encode(packet);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace

struct MediaServer::Impl : std::enable_shared_from_this<MediaServer::Impl> {
  struct Connection {
    std::shared_ptr<SignalSession> session;
    std::shared_ptr<ParticipantMedia> media;
    bool single = false;
  };
  struct Published {
    std::string sid;
    std::shared_ptr<livekit_ffi::MediaStreamTrack> track;
    std::string stream_id;
  };

  explicit Impl(Options o) : options(o), server(LiveKitTestServer::Options{o.tls, std::nullopt}) {}

  Options options;
  LiveKitTestServer server;
  room::RoomRegistry rooms;
  std::shared_ptr<livekit_ffi::PeerConnectionFactory> factory =
      livekit_ffi::create_peer_connection_factory(livekit_ffi::PeerConnectionFactoryOptions{.loopback_only = true});

  mutable std::mutex mutex;
  std::map<std::string, Connection> connections;          // by participant sid
  std::map<const SignalSession*, std::string> by_session;  // open sessions
  std::vector<Published> published;
  std::vector<std::shared_ptr<ParticipantMedia>> retired;  // shut down at the end, outside callbacks
  bool refuse_resume = false;
  std::set<std::string> losing;  // sids whose data is lost
  std::chrono::milliseconds answer_delay{0};
  uint64_t relayed = 0;
  uint64_t duplicates = 0;
  data_track::DataTrackRelay data_tracks;

  void install() {
    std::weak_ptr<Impl> weak = weak_from_this();
    server.set_upgrade("/rtc", Upgrade::accept(std::nullopt));
    server.set_upgrade("/rtc/v1", Upgrade::accept(std::nullopt));
    server.on_upgrade([](const RecordedRequest& request) -> std::optional<HttpAnswer> {
      auto token = room::bearer_token(request.header("Authorization"));
      if (!token) return HttpAnswer{401, {}, "no token", {}, false};
      auto claims = room::read_token_claims(*token);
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
          if (auto self = weak.lock()) {
            std::lock_guard lock(self->mutex);
            self->by_session.erase(&session);
          }
        });
    server.on_request([weak](SignalSession& session, const lp::SignalRequest& request) {
      if (auto self = weak.lock()) self->received(session, request);
    });
  }

  std::optional<Connection> connection_of(const std::string& sid) {
    std::lock_guard lock(mutex);
    auto it = connections.find(sid);
    return it == connections.end() ? std::nullopt : std::optional(it->second);
  }

  std::optional<std::string> sid_of(const SignalSession& session) {
    std::lock_guard lock(mutex);
    auto it = by_session.find(&session);
    return it == by_session.end() ? std::nullopt : std::optional(it->second);
  }

  void send(const std::string& sid, lp::SignalResponse message) {
    with_data_tracks(message);
    auto c = connection_of(sid);
    if (c && c->session) c->session->send(std::move(message));
  }

  void opened(std::shared_ptr<SignalSession> session, const RecordedRequest& request) {
    auto claims = room::read_token_claims(room::bearer_token(request.header("Authorization")).value_or("")).value();
    auto query = room::read_join_query(request.path, request.query).value();
    if (query.reconnect) {
      resume(std::move(session), query);
      return;
    }
    auto outcome = rooms.join(claims.room, claims.identity, claims.name);
    const std::string sid = outcome.self.sid;
    if (outcome.replaced_sid) retire(*outcome.replaced_sid);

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
    hooks.track = [weak, sid](std::shared_ptr<livekit_ffi::MediaStreamTrack> track, livekit_ffi::MediaType type) {
      if (auto self = weak.lock()) self->track_arrived(sid, std::move(track), type);
    };
    auto media = ParticipantMedia::create(factory, query.single_peer_connection, std::move(hooks));
    std::vector<Published> existing;
    {
      std::lock_guard lock(mutex);
      media->set_answer_delay(answer_delay);
      connections[sid] = Connection{session, media, query.single_peer_connection};
      by_session[session.get()] = sid;
      existing = published;
    }

    lp::JoinResponse join;
    lp::Room room_info;
    room_info.name = claims.room;
    room_info.sid = "RM_" + claims.room;
    join.room = room_info;
    join.participant = outcome.self;
    join.other_participants = outcome.others;
    for (auto& other : join.other_participants) other.data_tracks = data_tracks.tracks_of(other.sid);
    join.server_version = "1.9.0";
    join.subscriber_primary = !query.single_peer_connection;
    join.fast_publish = options.fast_publish;
    join.ping_interval = options.ping_interval;
    join.ping_timeout = options.ping_timeout;
    lp::SignalResponse answer;
    answer.message = lp::SignalResponse::Join{std::move(join)};
    session->send(std::move(answer));

    for (auto& other : rooms.others(sid)) send(other, update_of({outcome.self}));
    media->start();
    if (query.publisher_offer) media->handle_offer(*query.publisher_offer);
    for (auto& p : existing)
      if (p.sid != sid && rooms.room_of(p.sid) == rooms.room_of(sid)) media->forward_track(p.track, p.stream_id);
  }

  void resume(std::shared_ptr<SignalSession> session, const room::JoinQuery& query) {
    bool refuse;
    {
      std::lock_guard lock(mutex);
      refuse = refuse_resume || !connections.contains(query.participant_sid);
      if (!refuse) {
        connections[query.participant_sid].session = session;
        by_session[session.get()] = query.participant_sid;
      }
    }
    if (refuse) {
      session->send(leave_of(lp::LeaveRequest::Action::Reconnect, lp::DisconnectReason{}));
      return;
    }
    lp::ReconnectResponse response;
    response.last_message_seq = rooms.last_reliable(query.participant_sid);
    lp::SignalResponse message;
    message.message = lp::SignalResponse::Reconnect{std::move(response)};
    session->send(std::move(message));
  }

  void received(SignalSession& session, const lp::SignalRequest& request) {
    auto sid = sid_of(session);
    if (!sid || !request.message) return;
    auto c = connection_of(*sid);
    if (!c) return;
    const auto& m = *request.message;
    if (auto* offer = std::get_if<lp::SignalRequest::Offer>(&m)) {
      c->media->handle_offer(offer->value);
    } else if (auto* answer = std::get_if<lp::SignalRequest::Answer>(&m)) {
      c->media->handle_answer(answer->value);
    } else if (auto* trickle = std::get_if<lp::SignalRequest::Trickle>(&m)) {
      c->media->handle_trickle(trickle->value);
    } else if (auto* add = std::get_if<lp::SignalRequest::AddTrack>(&m)) {
      auto track = rooms.add_track(*sid, add->value);
      lp::SignalResponse published_response;
      published_response.message = lp::SignalResponse::TrackPublished{lp::TrackPublishedResponse{add->value.cid, track}};
      session.send(std::move(published_response));
      if (auto info = rooms.info(*sid))
        for (auto& other : rooms.others(*sid)) send(other, update_of({*info}));
    } else if (auto* mute = std::get_if<lp::SignalRequest::Mute>(&m)) {
      if (rooms.set_muted(*sid, mute->value.sid, mute->value.muted))
        if (auto info = rooms.info(*sid))
          for (auto& other : rooms.others(*sid)) send(other, update_of({*info}));
    } else if (handle_data_track_request(*sid, session, m)) {
    } else if (std::holds_alternative<lp::SignalRequest::Leave>(m)) {
      auto others = rooms.others(*sid);
      if (auto gone = rooms.leave(*sid))
        for (auto& other : others) send(other, update_of({*gone}));
      retire(*sid);
    }
  }

  // Relays a user's packet to the others in the room (or those it names), with the sender
  // stamped on it. A reliable packet at or below the sender's last relayed sequence is a
  // resend after a resume that already arrived: dropped.
  void relay(const std::string& sid, bool reliable, std::span<const uint8_t> bytes) {
    {
      std::lock_guard lock(mutex);
      if (losing.contains(sid)) return;
    }
    auto decoded = lp::decode_data_packet(bytes);
    if (!decoded) return;
    lp::DataPacket packet = std::move(*decoded);
    auto info = rooms.info(sid);
    if (!info) return;
    if (reliable && packet.sequence > 0) {
      std::lock_guard lock(mutex);
      if (packet.sequence <= rooms.last_reliable(sid)) {
        ++duplicates;
        return;
      }
      rooms.note_reliable(sid, packet.sequence);
    }
    packet.participant_identity = info->identity;
    packet.participant_sid = sid;
    std::vector<std::string> destinations = packet.destination_identities;
    if (packet.value) {
      if (auto* user = std::get_if<lp::DataPacket::User>(&*packet.value)) {
        user->value.participant_identity = info->identity;
        user->value.participant_sid = sid;
        if (destinations.empty()) destinations = user->value.destination_identities;
      }
    }
    auto out = encode_packet(packet);
    for (auto& to : rooms.recipients(sid, destinations)) {
      auto c = connection_of(to);
      if (c) c->media->send_data(reliable, out);
    }
    std::lock_guard lock(mutex);
    ++relayed;
  }

  void track_arrived(const std::string& sid, std::shared_ptr<livekit_ffi::MediaStreamTrack> track,
                     livekit_ffi::MediaType type) {
    auto kind = type == livekit_ffi::MediaType::Audio ? lp::TrackType::Audio : lp::TrackType::Video;
    auto info = rooms.claim_track_for_media(sid, kind);
    std::string stream_id = sid + "|" + (info ? info->sid : track->id());
    {
      std::lock_guard lock(mutex);
      published.push_back(Published{sid, track, stream_id});
    }
    for (auto& other : rooms.others(sid))
      if (auto c = connection_of(other)) c->media->forward_track(track, stream_id);
  }

  // Participant records carry each participant's published data tracks, whole.
  void with_data_tracks(lp::SignalResponse& message) {
    if (!message.message) return;
    auto* update = std::get_if<lp::SignalResponse::Update>(&*message.message);
    if (!update) return;
    for (auto& p : update->value.participants)
      if (p.state != lp::ParticipantInfo::State::Disconnected) p.data_tracks = data_tracks.tracks_of(p.sid);
  }

  void send_tables(const std::vector<data_track::DataTrackRelay::TableUpdate>& tables) {
    for (const auto& [subscriber, table] : tables) {
      lp::SignalResponse r;
      r.message = lp::SignalResponse::DataTrackSubscriberHandles{table};
      send(subscriber, std::move(r));
    }
  }

  void publisher_changed(const std::string& sid) {
    if (auto info = rooms.info(sid))
      for (auto& other : rooms.others(sid)) send(other, update_of({*info}));
  }

  // Publications, unpublications and subscriptions of data tracks; false for any other request.
  bool handle_data_track_request(const std::string& sid, SignalSession& session, const lp::SignalRequest::Message& m) {
    if (auto* publish = std::get_if<lp::SignalRequest::PublishDataTrack>(&m)) {
      auto info = rooms.info(sid);
      if (!info) return true;
      auto outcome = data_tracks.publish(sid, info->identity, publish->value);
      lp::SignalResponse r;
      if (auto* accepted = std::get_if<lp::DataTrackInfo>(&outcome)) {
        r.message = lp::SignalResponse::PublishDataTrackResponse{lp::PublishDataTrackResponse{*accepted}};
        session.send(std::move(r));
        publisher_changed(sid);
      } else {
        r.message = lp::SignalResponse::RequestResponse{std::get<lp::RequestResponse>(std::move(outcome))};
        session.send(std::move(r));
      }
      return true;
    }
    if (auto* unpublish = std::get_if<lp::SignalRequest::UnpublishDataTrack>(&m)) {
      auto gone = data_tracks.unpublish(sid, unpublish->value.pub_handle);
      if (!gone) return true;
      lp::SignalResponse r;
      r.message = lp::SignalResponse::UnpublishDataTrackResponse{lp::UnpublishDataTrackResponse{gone->info}};
      session.send(std::move(r));
      send_tables(gone->tables);
      publisher_changed(sid);
      return true;
    }
    if (auto* subscription = std::get_if<lp::SignalRequest::UpdateDataSubscription>(&m)) {
      auto room = rooms.room_of(sid);
      auto table = data_tracks.update_subscription(
          sid, subscription->value, [&](const std::string& publisher) { return rooms.room_of(publisher) == room; });
      if (table) send_tables({{sid, std::move(*table)}});
      return true;
    }
    return false;
  }

  // A packet of one of the participant's data tracks, to each subscriber of that track.
  void route_data_track(const std::string& sid, std::span<const uint8_t> bytes) {
    {
      std::lock_guard lock(mutex);
      if (losing.contains(sid)) return;
    }
    for (auto& [to, packet] : data_tracks.route(sid, bytes))
      if (auto c = connection_of(to)) c->media->send_data_track(std::move(packet));
  }

  void retire(const std::string& sid) {
    send_tables(data_tracks.participant_left(sid));
    std::shared_ptr<ParticipantMedia> media;
    std::shared_ptr<SignalSession> session;
    {
      std::lock_guard lock(mutex);
      auto it = connections.find(sid);
      if (it == connections.end()) return;
      media = it->second.media;
      session = it->second.session;
      connections.erase(it);
      std::erase_if(published, [&](const Published& p) { return p.sid == sid; });
      retired.push_back(media);
    }
    media->fail();
  }

  void shutdown() {
    std::vector<std::shared_ptr<ParticipantMedia>> all;
    {
      std::lock_guard lock(mutex);
      for (auto& [sid, c] : connections) all.push_back(c.media);
      all.insert(all.end(), retired.begin(), retired.end());
      connections.clear();
      retired.clear();
      published.clear();
    }
    for (auto& m : all) m->shutdown();
  }

  std::optional<Connection> find(const std::string& room, const std::string& identity) const {
    auto sid = rooms.sid_of(room, identity);
    if (!sid) return std::nullopt;
    std::lock_guard lock(mutex);
    auto it = connections.find(*sid);
    return it == connections.end() ? std::nullopt : std::optional(it->second);
  }
};

MediaServer::MediaServer() : MediaServer(Options{}) {}

MediaServer::MediaServer(Options options) : impl_(std::make_shared<Impl>(options)) { impl_->install(); }

MediaServer::~MediaServer() { impl_->shutdown(); }

std::string MediaServer::url() const { return impl_->server.url(); }
const std::string& MediaServer::ca_pem() const { return impl_->server.ca_pem(); }
LiveKitTestServer& MediaServer::signaling() { return impl_->server; }

std::string MediaServer::token(const std::string& room, const std::string& identity, const std::string& name) {
  return room::make_test_token(room, identity, name);
}

std::optional<lp::ParticipantInfo> MediaServer::participant(const std::string& room, const std::string& identity) const {
  auto sid = impl_->rooms.sid_of(room, identity);
  return sid ? impl_->rooms.info(*sid) : std::nullopt;
}

uint32_t MediaServer::last_reliable_sequence(const std::string& room, const std::string& identity) const {
  auto sid = impl_->rooms.sid_of(room, identity);
  return sid ? impl_->rooms.last_reliable(*sid) : 0;
}

uint64_t MediaServer::relayed_packets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->relayed;
}

uint64_t MediaServer::duplicate_packets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->duplicates;
}

bool MediaServer::media_connected(const std::string& room, const std::string& identity) const {
  auto c = impl_->find(room, identity);
  return c && c->media->connected();
}

bool MediaServer::send_to(const std::string& room, const std::string& identity, lp::SignalResponse message) {
  auto c = impl_->find(room, identity);
  if (!c || !c->session) return false;
  c->session->send(std::move(message));
  return true;
}

void MediaServer::broadcast(const std::string& room, const lp::SignalResponse& message) {
  std::vector<std::shared_ptr<SignalSession>> sessions;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& [sid, c] : impl_->connections)
      if (c.session && impl_->rooms.room_of(sid) == room) sessions.push_back(c.session);
  }
  for (auto& s : sessions) s->send(message);
}

bool MediaServer::drop_signal(const std::string& room, const std::string& identity) {
  auto c = impl_->find(room, identity);
  if (!c || !c->session) return false;
  c->session->drop();
  return true;
}

bool MediaServer::silence_signal(const std::string& room, const std::string& identity) {
  auto c = impl_->find(room, identity);
  if (!c || !c->session) return false;
  c->session->go_silent();
  return true;
}

bool MediaServer::fail_peer_connections(const std::string& room, const std::string& identity) {
  auto c = impl_->find(room, identity);
  if (!c) return false;
  c->media->fail();
  return true;
}

void MediaServer::refuse_resumes(bool refuse) {
  std::lock_guard lock(impl_->mutex);
  impl_->refuse_resume = refuse;
}

bool MediaServer::move_participant(const std::string& room, const std::string& identity, const std::string& new_room) {
  auto sid = impl_->rooms.sid_of(room, identity);
  if (!sid) return false;
  auto others = impl_->rooms.others(*sid);
  auto before = impl_->rooms.info(*sid);
  auto info = impl_->rooms.move(*sid, new_room);
  if (!info || !before) return false;
  lp::ParticipantInfo gone = *before;
  gone.state = lp::ParticipantInfo::State::Disconnected;
  for (auto& other : others) impl_->send(other, update_of({gone}));
  lp::RoomMovedResponse moved;
  lp::Room room_info;
  room_info.name = new_room;
  room_info.sid = "RM_" + new_room;
  moved.room = room_info;
  moved.token = token(new_room, identity, info->name);
  moved.participant = *info;
  lp::SignalResponse message;
  message.message = lp::SignalResponse::RoomMoved{std::move(moved)};
  impl_->send(*sid, std::move(message));
  for (auto& other : impl_->rooms.others(*sid)) impl_->send(other, update_of({*info}));
  return true;
}

void MediaServer::lose_data_from(const std::string& room, const std::string& identity, bool lose) {
  auto sid = impl_->rooms.sid_of(room, identity);
  if (!sid) return;
  std::lock_guard lock(impl_->mutex);
  if (lose) impl_->losing.insert(*sid);
  else impl_->losing.erase(*sid);
}

bool MediaServer::send_data_track_packet(const std::string& room, const std::string& identity,
                                         std::vector<uint8_t> packet) {
  auto c = impl_->find(room, identity);
  if (!c) return false;
  c->media->send_data_track(std::move(packet));
  return true;
}

void MediaServer::refuse_data_tracks(bool refuse) { impl_->data_tracks.refuse_publications(refuse); }

uint64_t MediaServer::routed_data_track_packets() const { return impl_->data_tracks.routed_packets(); }

void MediaServer::delay_answers(std::chrono::milliseconds delay) {
  std::vector<std::shared_ptr<ParticipantMedia>> all;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->answer_delay = delay;
    for (auto& [sid, c] : impl_->connections) all.push_back(c.media);
  }
  for (auto& m : all) m->set_answer_delay(delay);
}

}  // namespace livekit_test
