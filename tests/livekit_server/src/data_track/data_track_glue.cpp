// The media server's data tracks: requests from the client, packets between participants,
// and the data tracks every participant record carries.
#include "server_impl.h"

namespace livekit_test {

namespace {

lp::SignalResponse table_message(lp::DataTrackSubscriberHandles table) {
  lp::SignalResponse r;
  r.message = lp::SignalResponse::DataTrackSubscriberHandles{std::move(table)};
  return r;
}

}  // namespace

// Overwrites each record's track list with the relay's current one; records of disconnected
// participants are left as they are.
void MediaServer::Impl::with_data_tracks(std::vector<lp::ParticipantInfo>& participants) const {
  for (auto& p : participants)
    if (p.state != lp::ParticipantInfo::State::Disconnected) p.data_tracks = data_tracks.tracks_of(p.sid);
}

// Only participant updates are filled in here; other messages pass through unchanged.
void MediaServer::Impl::with_data_tracks(lp::SignalResponse& message) const {
  if (!message.message) return;
  if (auto* update = std::get_if<lp::SignalResponse::Update>(&*message.message))
    with_data_tracks(update->value.participants);
}

// Returns true when the message was a data track request, even if nothing was answered, and false
// so that the caller can handle other kinds.
bool MediaServer::Impl::handle_data_track_request(const std::string& sid, SignalSession& session,
                                                  const lp::SignalRequest::Message& m) {
  if (auto* publish = std::get_if<lp::SignalRequest::PublishDataTrack>(&m)) {
    auto info = rooms.info(sid);
    if (!info) return true;
    // The outcome holds either the accepted track or a refusal. A refusal goes to the requester
    // alone, since nothing changed for the others.
    auto outcome = data_tracks.publish(sid, info->identity, publish->value);
    lp::SignalResponse r;
    if (auto* accepted = std::get_if<lp::DataTrackInfo>(&outcome)) {
      r.message = lp::SignalResponse::PublishDataTrackResponse{lp::PublishDataTrackResponse{*accepted}};
      session.send(std::move(r));
      tell_others(sid);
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
    // The tables were computed when the track was removed, so subscribers get handle lists that no
    // longer name it. The publisher has its confirmation queued before them.
    for (auto& [subscriber, table] : gone->tables) send(subscriber, table_message(std::move(table)));
    tell_others(sid);
    return true;
  }
  if (auto* subscription = std::get_if<lp::SignalRequest::UpdateDataSubscription>(&m)) {
    auto room = rooms.room_of(sid);
    // The relay calls this lambda while holding its own mutex, which is not recursive, so the
    // lambda must not call back into data_tracks.
    auto table = data_tracks.update_subscription(
        sid, subscription->value, [&](const std::string& publisher) { return rooms.room_of(publisher) == room; });
    // No table comes back when the updates changed nothing, such as a repeated subscribe, and then
    // no answer is sent.
    if (table) session.send(table_message(std::move(*table)));
    return true;
  }
  return false;
}

void MediaServer::Impl::route_data_track(const std::string& sid, std::span<const uint8_t> bytes) {
  {
    // The lock covers only this lookup and is released before routing and sending.
    std::lock_guard lock(mutex);
    if (losing.contains(sid)) return;
  }
  // route() returns finished copies, so sending happens outside the relay's lock and each packet
  // can be moved. Subscribers without a connection are skipped.
  for (auto& [to, packet] : data_tracks.route(sid, bytes))
    if (auto c = connection_of(to)) c->media->send_data_track(std::move(packet));
}

// Subscribers of the departed participant's tracks each get one new table.
void MediaServer::Impl::data_tracks_left(const std::string& sid) {
  for (auto& [subscriber, table] : data_tracks.participant_left(sid)) send(subscriber, table_message(std::move(table)));
}

// Bypasses the relay: the packet goes out with the handle it already has and is not counted as
// routed. True means a connection was found, not that the packet arrived.
bool MediaServer::send_data_track_packet(const std::string& room, const std::string& identity,
                                         std::vector<uint8_t> packet) {
  auto c = impl_->find(room, identity);
  if (!c) return false;
  c->media->send_data_track(std::move(packet));
  return true;
}

void MediaServer::refuse_data_tracks(bool refuse) { impl_->data_tracks.refuse_publications(refuse); }

uint64_t MediaServer::routed_data_track_packets() const { return impl_->data_tracks.routed_packets(); }

}  // namespace livekit_test
