#include "data_track/inputs.h"

#include <fmt/format.h>

namespace livekit::data_track {

namespace {

std::expected<Handle, std::string> handle_of(std::uint32_t value) {
  if (value == 0 || value > 0xffff) return std::unexpected(fmt::format("invalid data track handle {}", value));
  return static_cast<Handle>(value);
}

DataTrackInfo from_protocol(const lp::DataTrackInfo& info) {
  DataTrackInfo out;
  out.sid = info.sid;
  out.name = info.name;
  out.handle = info.pub_handle <= 0xffff ? static_cast<Handle>(info.pub_handle) : 0;
  out.encrypted = info.encryption != lp::Encryption::Type::None;
  out.frame_encoding = info.frame_encoding;
  out.schema = info.schema;
  return out;
}

PublishError refusal(lp::RequestResponse::Reason reason, const std::string& message) {
  using K = PublishError::Kind;
  switch (reason) {
    case lp::RequestResponse::Reason::NotAllowed: return {K::NotAllowed, {}};
    case lp::RequestResponse::Reason::InvalidName: return {K::InvalidName, {}};
    case lp::RequestResponse::Reason::DuplicateName: return {K::DuplicateName, {}};
    default: return {K::Internal, message};
  }
}

}  // namespace

lp::DataTrackInfo to_protocol(const DataTrackInfo& info) {
  lp::DataTrackInfo out;
  out.pub_handle = info.handle;
  out.sid = info.sid;
  out.name = info.name;
  out.encryption = info.encrypted ? lp::Encryption::Type::Gcm : lp::Encryption::Type::None;
  out.frame_encoding = info.frame_encoding;
  out.schema = info.schema;
  return out;
}

std::string PublishError::to_string() const {
  switch (kind) {
    case Kind::NotAllowed: return "failed to publish data track: not allowed";
    case Kind::InvalidName: return "failed to publish data track: invalid name";
    case Kind::DuplicateName: return "failed to publish data track: a track with this name is already published";
    case Kind::Timeout: return "failed to publish data track: the server did not answer in time";
    case Kind::LimitReached: return "failed to publish data track: every track handle is in use";
    case Kind::Closed: return "failed to publish data track: the room is closed";
    case Kind::Internal: break;
  }
  return "failed to publish data track: " + message;
}

std::string PushFrameError::to_string() const {
  switch (kind) {
    case Kind::NotPublished: return "the frame was not sent: the data track is not published";
    case Kind::QueueFull: return "the frame was dropped: the data track's send queue is full";
    case Kind::TooLarge: return "the frame was not sent: " + message;
    case Kind::Encryption: return "the frame was not sent: encryption failed: " + message;
  }
  return "the frame was not sent";
}

std::string SubscribeError::to_string() const {
  switch (kind) {
    case Kind::Unpublished: return "failed to subscribe to data track: it is no longer published";
    case Kind::Timeout: return "failed to subscribe to data track: the server did not answer in time";
    case Kind::Closed: return "failed to subscribe to data track: the room is closed";
  }
  return "failed to subscribe to data track";
}

std::expected<engine_input::ParticipantUpdate, std::string> participant_tracks(
    const std::vector<lp::ParticipantInfo>& participants, std::string_view local_identity) {
  engine_input::ParticipantUpdate update;
  for (const auto& p : participants) {
    if (p.identity == local_identity) continue;
    if (p.identity.empty()) return std::unexpected(fmt::format("participant {:?} without identity", p.sid));
    engine_input::ParticipantTracks entry;
    entry.identity = p.identity;
    entry.sid = p.sid;
    entry.disconnected = p.state == lp::ParticipantInfo::State::Disconnected;
    for (const auto& t : p.data_tracks) {
      if (!is_data_track_sid(t.sid)) return std::unexpected(fmt::format("invalid data track sid {:?}", t.sid));
      auto info = from_protocol(t);
      info.handle = 0;  // the publisher's handle means nothing here
      info.publisher_identity = p.identity;
      info.publisher_sid = p.sid;
      entry.tracks.push_back(std::move(info));
    }
    update.participants.push_back(std::move(entry));
  }
  return update;
}

std::expected<std::optional<EngineLocalInput>, std::string> local_input_of(const lp::SignalResponse::Message& m) {
  using R = lp::SignalResponse;
  if (auto* accepted = std::get_if<R::PublishDataTrackResponse>(&m)) {
    if (!accepted->value.info) return std::unexpected(std::string("publish data track response without track info"));
    auto handle = handle_of(accepted->value.info->pub_handle);
    if (!handle) return std::unexpected(handle.error());
    return EngineLocalInput{engine_input::PublishAccepted{*accepted->value.info}};
  }
  if (auto* gone = std::get_if<R::UnpublishDataTrackResponse>(&m)) {
    if (!gone->value.info) return std::unexpected(std::string("unpublish data track response without track info"));
    auto handle = handle_of(gone->value.info->pub_handle);
    if (!handle) return std::unexpected(handle.error());
    return EngineLocalInput{engine_input::Unpublished{*handle}};
  }
  if (auto* response = std::get_if<R::RequestResponse>(&m)) {
    const auto& r = response->value;
    if (!r.request) return std::nullopt;
    auto* publish = std::get_if<lp::RequestResponse::PublishDataTrack>(&*r.request);
    if (!publish || r.reason == lp::RequestResponse::Reason::Ok) return std::nullopt;
    auto handle = handle_of(publish->value.pub_handle);
    if (!handle) return std::nullopt;  // not ours to answer
    return EngineLocalInput{engine_input::PublishRefused{*handle, refusal(r.reason, r.message)}};
  }
  return std::nullopt;
}

std::expected<std::optional<EngineRemoteInput>, std::string> remote_input_of(const lp::SignalResponse::Message& m,
                                                                            std::string_view local_identity) {
  using R = lp::SignalResponse;
  if (auto* update = std::get_if<R::Update>(&m)) {
    auto tracks = participant_tracks(update->value.participants, local_identity);
    if (!tracks) return std::unexpected(tracks.error());
    return EngineRemoteInput{std::move(*tracks)};
  }
  if (auto* handles = std::get_if<R::DataTrackSubscriberHandles>(&m)) {
    engine_input::SubscriberHandles table;
    for (const auto& [value, track] : handles->value.sub_handles) {
      auto handle = handle_of(value);
      if (!handle) return std::unexpected(handle.error());
      if (!is_data_track_sid(track.track_sid))
        return std::unexpected(fmt::format("invalid data track sid {:?}", track.track_sid));
      table.track_sids.emplace(*handle, track.track_sid);
    }
    return EngineRemoteInput{std::move(table)};
  }
  return std::nullopt;
}

lp::SignalRequest publish_request(Handle handle, const DataTrackOptions& options, bool encrypted) {
  lp::PublishDataTrackRequest r;
  r.pub_handle = handle;
  r.name = options.name;
  r.encryption = encrypted ? lp::Encryption::Type::Gcm : lp::Encryption::Type::None;
  r.frame_encoding = options.frame_encoding;
  r.schema = options.schema;
  lp::SignalRequest out;
  out.message = lp::SignalRequest::PublishDataTrack{std::move(r)};
  return out;
}

lp::SignalRequest unpublish_request(Handle handle) {
  lp::UnpublishDataTrackRequest r;
  r.pub_handle = handle;
  lp::SignalRequest out;
  out.message = lp::SignalRequest::UnpublishDataTrack{std::move(r)};
  return out;
}

lp::SignalRequest subscription_request(const std::string& track_sid, bool subscribe) {
  lp::UpdateDataSubscription::Update u;
  u.track_sid = track_sid;
  u.subscribe = subscribe;
  lp::UpdateDataSubscription update;
  update.updates.push_back(std::move(u));
  lp::SignalRequest out;
  out.message = lp::SignalRequest::UpdateDataSubscription{std::move(update)};
  return out;
}

}  // namespace livekit::data_track
