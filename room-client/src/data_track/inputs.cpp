/*
 * Translates between the protocol's data-track messages and the values the managers work with. In
 * one direction it filters and relabels a participant's tracks and turns refusals into publish
 * errors; in the other it wraps publish, unpublish and subscription changes as signal requests
 * ready to send. It also words the errors that callers see. The functions keep no state and depend
 * only on their arguments.
 */
#include "data_track/inputs.h"

#include <fmt/format.h>

#include "zorv_rt/log.h"

namespace livekit::data_track {

namespace {

// Encryption shrinks to a flag here: every type other than None counts as encrypted.
DataTrackInfo from_protocol(const lp::DataTrackInfo& info) {
  DataTrackInfo out;
  out.sid = info.sid;
  out.name = info.name;
  // A handle above 0xffff becomes 0 instead of being cast down: 65,535 is kept, while 65,537 gives
  // 0 and cannot pass for handle 1.
  out.handle = info.pub_handle <= 0xffff ? static_cast<Handle>(info.pub_handle) : 0;
  out.encrypted = info.encryption != lp::Encryption::Type::None;
  out.frame_encoding = info.frame_encoding;
  out.schema = info.schema;
  return out;
}

}  // namespace

// An encrypted track is always written as Gcm, since the flag does not remember which type was
// read. The publisher's identity and sid are not carried over.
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
    // Internal has no fixed wording, so it leaves the switch and is described by `message`; the
    // other kinds ignore that field.
    case Kind::Internal: break;
  }
  return "failed to publish data track: " + message;
}

// Only TooLarge and Encryption add `message`, so details stored with the other kinds do not show
// up in the text.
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
  // Reached only if `kind` holds a value outside the cases above.
  return "failed to subscribe to data track";
}

// Keeps the order of the participant's list, but the result can be shorter, so positions in the
// two lists need not match.
std::vector<DataTrackInfo> published_tracks(const engine_input::ParticipantTracks::Participant& participant) {
  std::vector<DataTrackInfo> out;
  for (const auto& t : participant.tracks) {
    if (!is_data_track_sid(t.sid)) {
      zorv_rt::logger("livekit::data_track::remote")->warn("ignoring data track with invalid sid {:?}", t.sid);
      continue;
    }
    auto info = from_protocol(t);
    info.handle = 0;  // the publisher's handle means nothing here
    // The track record itself does not supply its publisher, so both fields are filled from the
    // participant that lists it.
    info.publisher_identity = participant.identity;
    info.publisher_sid = participant.sid;
    out.push_back(std::move(info));
  }
  return out;
}

// The server's message survives only for Internal; for the named refusals the kind says enough and
// the message is left empty.
PublishError publish_error_of(const engine_input::PublishRefused& refused) {
  using Why = engine_input::PublishRefused::Why;
  using K = PublishError::Kind;
  switch (refused.why) {
    case Why::NotAllowed: return {K::NotAllowed, {}};
    case Why::InvalidName: return {K::InvalidName, {}};
    case Why::DuplicateName: return {K::DuplicateName, {}};
    case Why::Internal: break;
  }
  return {K::Internal, refused.message};
}

lp::SignalRequest publish_request(const engine_input::PublishRequest& request) {
  lp::PublishDataTrackRequest r;
  r.pub_handle = request.handle;
  r.name = request.name;
  r.encryption = request.encryption;
  r.frame_encoding = request.frame_encoding;
  r.schema = request.schema;
  lp::SignalRequest out;
  out.message = lp::SignalRequest::PublishDataTrack{std::move(r)};
  return out;
}

// The handle alone identifies the track here, so it must be the one its publish request carried.
lp::SignalRequest unpublish_request(Handle handle) {
  lp::UnpublishDataTrackRequest r;
  r.pub_handle = handle;
  lp::SignalRequest out;
  out.message = lp::SignalRequest::UnpublishDataTrack{std::move(r)};
  return out;
}

// The message holds a list of updates, but each call sends exactly one; `subscribe` false ends the
// subscription to that sid.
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
