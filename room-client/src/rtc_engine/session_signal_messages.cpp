// The session's handling of the server's messages: answers applied to the publisher, offers
// answered on the subscriber, trickled candidates added, requests' answers handed to their
// waiters, and everything else handed on to the engine as a session event.
#include <api/rtp_transceiver_direction.h>

#include "protocol/codec.h"
#include "rtc_engine/bridge_ops.h"
#include "rtc_engine/ice_candidate_json.h"
#include "rtc_engine/sdp_message_size.h"
#include "rtc_engine/session_impl.h"
#include "zorv_rt/debug_fmt.h"
#include "zorv_rt/log.h"

namespace livekit::rtc_engine::session_detail {

namespace asio = boost::asio;
namespace lp = livekit_protocol;

namespace {

// Held as an integer because the direction field of RtpTransceiverInit is given this number, not
// the WebRTC enumerator.
constexpr uint32_t kReceiveOnly = static_cast<uint32_t>(webrtc::RtpTransceiverDirection::kRecvOnly);

// Single-connection mode: remote tracks arrive on the publisher connection, announced here
// after every answer, once per (mid, stream id) while they stay.
void synthesize_media_tracks(RtcSession::Impl& s) {
  struct Found {
    std::shared_ptr<livekit_ffi::MediaStreamTrack> track;
    std::vector<std::string> stream_ids;
    std::shared_ptr<livekit_ffi::RtpTransceiver> transceiver;
  };
  // Built before the lock is taken. The key is (mid, stream id), so a transceiver with mid "0" and
  // streams "a" and "b" gives two entries, ("0","a") and ("0","b").
  std::map<std::pair<std::string, std::string>, Found> fresh;
  for (auto& transceiver : s.publisher->peer_connection()->get_transceivers()) {
    auto mid = transceiver->mid();
    // A transceiver has no mid until it is tied to a media section of a negotiated description.
    // Without one there is no key to remember it by, so it waits for a later answer.
    if (mid.empty()) continue;
    auto receiver = transceiver->receiver();
    if (!receiver) continue;
    auto track = receiver->track();
    if (!track) continue;
    auto ids = receiver->stream_ids();
    for (auto& id : ids) fresh.try_emplace({mid, id}, Found{track, ids, transceiver});
  }
  std::lock_guard lock(s.synthesized_mutex);
  // Keys that are gone are forgotten before the new ones are inserted, so a track that leaves and
  // later returns under the same mid and stream id is announced again.
  std::erase_if(s.synthesized_media_tracks, [&](const auto& key) { return !fresh.contains(key); });
  for (auto& [key, found] : fresh) {
    // The set is shared with the Track handler of the RTC loop, which inserts the same kind of
    // key. Whichever inserts first announces the track, and the other skips it.
    if (!s.synthesized_media_tracks.insert(key).second) continue;
    zorv_rt::logger(kSessionLogTarget)->debug("blink-diff: synthesizing MediaTrack for mid={}, stream_id={}", key.first, key.second);
    // Each event carries the one stream id of its key, not the receiver's whole list, so a track
    // in two streams is announced twice with one id each.
    std::vector<std::string> ids{key.second};
    s.emit(SessionEvent{SessionEvent::MediaTrack{found.track, std::move(ids), found.transceiver}});
  }
}

void emit_local_data_track_input(RtcSession::Impl& s, data_track::LocalInput input) {
  s.emit(SessionEvent{SessionEvent::LocalDataTrackInput{std::move(input)}});
}

std::expected<uint16_t, std::string> data_track_handle(uint32_t handle) {
  // The range is checked before the cast because uint16_t would wrap: 65536 would turn into 0 and
  // 65537 into 1, which is another track's handle. 0 is refused as well, and 65535 is the highest
  // accepted.
  if (handle < 1 || handle > 65535) return std::unexpected("invalid data track handle " + std::to_string(handle));
  return static_cast<uint16_t>(handle);
}

// Why the server refused a data track's publication.
data_track::PublishRefused::Why refusal_of(lp::RequestResponse::Reason reason) {
  using Why = data_track::PublishRefused::Why;
  using Reason = lp::RequestResponse::Reason;
  switch (reason) {
    case Reason::NotAllowed: return Why::NotAllowed;
    case Reason::InvalidName: return Why::InvalidName;
    case Reason::DuplicateName: return Why::DuplicateName;
    // Every reason without a counterpart above, including values added to the protocol later, is
    // reported as Internal.
    default: return Why::Internal;
  }
}

// Steps run in a fixed order: record the mid table, store the message size, parse, apply, then
// tell the engine and the negotiation. A parse or apply failure returns early, so neither the
// layer refresh nor answer_applied follows a description that was not applied.
asio::awaitable<EngineResult> apply_answer(std::shared_ptr<RtcSession::Impl> s, std::atomic<uint64_t>& max_size,
                                           lp::SessionDescription answer) {
  auto log = zorv_rt::logger(kSessionLogTarget);
  log->debug("received publisher answer: {}", lp::to_text(answer));
  if (s->single_pc && !answer.mid_to_track_id.empty()) {
    std::lock_guard lock(s->mid_mutex);
    // Merges into the table instead of replacing it: a mid named again gets its new track id, and
    // mids absent from this answer keep the one they had.
    for (auto& [mid, track] : answer.mid_to_track_id) s->mid_track_ids.insert_or_assign(mid, track);
  }
  // Taken before the answer is applied: the size holds even when applying fails.
  max_size = negotiated_max_message_size(answer.sdp);
  log->debug("negotiated data channel max message size: {} bytes", max_size.load());
  auto desc = livekit_ffi::create_session_description(livekit_ffi::SdpType::Answer, answer.sdp);
  if (!desc) co_return std::unexpected(EngineError::internal("invalid answer: " + redacted_sdp_error(desc.error())));
  auto applied = co_await s->publisher->set_remote_description(std::move(*desc));
  if (!applied) co_return std::unexpected(applied.error());
  s->emit(SessionEvent{SessionEvent::RefreshPublishingLayers{}});
  // Has to follow set_remote_description, since the transceivers' mids, receivers and stream ids
  // are read from the connection as the answer left it.
  if (s->single_pc) synthesize_media_tracks(*s);
  s->negotiation->answer_applied();
  co_return EngineResult{};
}

asio::awaitable<EngineResult> answer_offer(std::shared_ptr<RtcSession::Impl> s, lp::SessionDescription offer) {
  auto log = zorv_rt::logger(kSessionLogTarget);
  // Success is returned, not an error, so an offer with no subscriber connection to take it costs
  // a warning and leaves the session running.
  if (s->single_pc || !s->subscriber) {
    log->warn("received unexpected offer in single PC mode, ignoring");
    co_return EngineResult{};
  }
  log->debug("received subscriber offer: {}", lp::to_text(offer));
  auto desc = livekit_ffi::create_session_description(livekit_ffi::SdpType::Offer, offer.sdp);
  if (!desc) co_return std::unexpected(EngineError::internal("invalid offer: " + redacted_sdp_error(desc.error())));
  // The remote offer must be in place before create_answer, because WebRTC builds an answer from
  // the pending remote offer.
  auto applied = co_await s->subscriber->set_remote_description(std::move(*desc));
  if (!applied) co_return std::unexpected(applied.error());
  const livekit_ffi::RtcOfferAnswerOptions answer_options{};
  auto made = co_await bridge_ops::create_answer(s->subscriber->peer_connection(), answer_options);
  if (!made) co_return std::unexpected(EngineError::rtc(made.error()));
  lp::SessionDescription d;
  d.type = "answer";
  // The text is copied out here because the description itself is moved into set_local_description
  // on the next step.
  d.sdp = (*made)->stringify();
  auto set = co_await bridge_ops::set_local_description(s->subscriber->peer_connection(), std::move(*made));
  // Nothing is sent unless the local description was set, so the server does not get an answer
  // that this side failed to adopt.
  if (!set.ok()) co_return std::unexpected(EngineError::rtc(set));
  lp::SignalRequest r;
  r.message = lp::SignalRequest::Answer{std::move(d)};
  co_await s->client->send(std::move(r));
  co_return EngineResult{};
}

// The trickle is taken by reference and used across the co_await. That holds because the message
// lives in the frame of handle_signal_message, which waits for this coroutine to end.
asio::awaitable<EngineResult> add_trickle(std::shared_ptr<RtcSession::Impl> s, const lp::TrickleRequest& trickle) {
  auto init = read_ice_candidate_json(trickle.candidate_init);
  if (!init) co_return std::unexpected(EngineError::internal("unreadable trickled candidate"));
  auto candidate = livekit_ffi::create_ice_candidate(init->sdp_mid, init->sdp_mline_index, init->candidate);
  if (!candidate) co_return std::unexpected(EngineError::internal("unreadable trickled candidate: " + candidate.error()));
  const bool subscriber = trickle.target == lp::SignalTarget::Subscriber;
  zorv_rt::logger(kSessionLogTarget)->debug("remote ice_candidate {} {}", zorv_rt::debug_str(init->candidate),
                                  subscriber ? "Subscriber" : "Publisher");
  // A candidate marked for the subscriber goes to the publisher when there is one connection or no
  // subscriber exists. Every other target also goes to the publisher.
  auto& transport = subscriber && !s->single_pc && s->subscriber ? s->subscriber : s->publisher;
  co_return co_await transport->add_ice_candidate(*candidate);
}

std::string codecs_text(const std::vector<lp::SubscribedCodec>& codecs) {
  std::string out = "[";
  // The separator goes before each element but the first: two codecs give "[x, y]" and an empty
  // list gives "[]".
  for (size_t i = 0; i < codecs.size(); ++i) out += (i ? ", " : "") + lp::to_text(codecs[i]);
  return out + "]";
}

DisconnectReason disconnect_reason_of(lp::DisconnectReason r) {
  auto v = static_cast<int32_t>(r);
  // The cast relies on both enums using the same numbers from 0 to 16. A value outside that range,
  // such as 17 or -1, becomes UnknownReason. Raise the bound together with the enum when a reason
  // is added.
  return v >= 0 && v <= 16 ? static_cast<DisconnectReason>(v) : DisconnectReason::UnknownReason;
}

LeaveAction leave_action_of(lp::LeaveRequest::Action a) {
  using A = lp::LeaveRequest::Action;
  // Disconnect is the fallback, so an action this client does not know ends in Disconnect and not
  // in a retry.
  return a == A::Resume ? LeaveAction::Resume : a == A::Reconnect ? LeaveAction::Reconnect : LeaveAction::Disconnect;
}

// Which handler each server message gets; messages without one are those the session takes
// no action on (pongs, stream states and the like reach the engine through other roads).
struct SignalMessageHandler {
  using R = lp::SignalResponse;
  std::shared_ptr<RtcSession::Impl> s;
  // Held by reference, like max_size: the handler must not outlive the call that made it, and
  // handle_signal_message keeps to that by awaiting the handler in its own frame.
  RtcSession& session;
  std::atomic<uint64_t>& max_size;
  std::shared_ptr<spdlog::logger> log = zorv_rt::logger(kSessionLogTarget);

  asio::awaitable<EngineResult> operator()(R::Answer& m) { return apply_answer(s, max_size, std::move(m.value)); }
  asio::awaitable<EngineResult> operator()(R::Offer& m) { return answer_offer(s, std::move(m.value)); }
  asio::awaitable<EngineResult> operator()(R::Trickle& m) { return add_trickle(s, std::move(m.value)); }

  asio::awaitable<EngineResult> operator()(R::Update& m) {
    // Copied from the participants, not moved, because the same list is used for the seen
    // identities and then moved into ParticipantUpdate at the end. The local participant is left
    // out here, though not from the other two.
    data_track::ParticipantTracks tracks;
    for (auto& p : m.value.participants)
      if (p.identity != s->identity) tracks.participants.push_back({p.identity, p.sid, p.data_tracks});
    data_track::RemoteInput input = std::move(tracks);
    s->emit(SessionEvent{SessionEvent::RemoteDataTrackInput{std::move(input)}});
    {
      // Identities are recorded before ParticipantUpdate is emitted, and just while a set is
      // present. The inner block releases the mutex before that emit.
      std::lock_guard lock(s->seen_mutex);
      if (s->seen_identities)
        for (auto& p : m.value.participants) s->seen_identities->insert(p.identity);
    }
    s->emit(SessionEvent{SessionEvent::ParticipantUpdate{std::move(m.value.participants)}});
    co_return EngineResult{};
  }
  asio::awaitable<EngineResult> operator()(R::TrackPublished& m) {
    session.pending_tracks().deliver(m.value);
    co_return EngineResult{};
  }
  asio::awaitable<EngineResult> operator()(R::Leave& m) {
    log->debug("received leave request: {}", lp::to_text(m.value));
    s->report_disconnect("server request to leave", disconnect_reason_of(m.value.reason), ReconnectReason::RrUnknown,
                         leave_action_of(m.value.action), true);
    co_return EngineResult{};
  }
  asio::awaitable<EngineResult> operator()(R::Mute& m) {
    s->emit(SessionEvent{SessionEvent::TrackMuted{m.value.sid, m.value.muted}});
    co_return EngineResult{};
  }
  asio::awaitable<EngineResult> operator()(R::SpeakersChanged& m) {
    s->emit(SessionEvent{SessionEvent::SpeakersChanged{std::move(m.value.speakers)}});
    co_return EngineResult{};
  }
  asio::awaitable<EngineResult> operator()(R::RoomUpdate& m) {
    // The room is optional in the message and must be checked before it is dereferenced. Without
    // it nothing is emitted and the error goes back to signal_task, which logs it.
    if (!m.value.room) co_return std::unexpected(EngineError::internal("room update without a room"));
    s->emit(SessionEvent{SessionEvent::RoomUpdate{std::move(*m.value.room)}});
    co_return EngineResult{};
  }
  asio::awaitable<EngineResult> operator()(R::ConnectionQuality& m) {
    s->emit(SessionEvent{SessionEvent::ConnectionQuality{std::move(m.value.updates)}});
    co_return EngineResult{};
  }
  asio::awaitable<EngineResult> operator()(R::SubscribedQualityUpdate& m) {
    // Logged before the emit because the whole message is moved into the event.
    log->debug("received subscribed quality update for track {}: {}", m.value.track_sid,
               codecs_text(m.value.subscribed_codecs));
    s->emit(SessionEvent{SessionEvent::SubscribedQualityUpdate{std::move(m.value)}});
    co_return EngineResult{};
  }
  asio::awaitable<EngineResult> operator()(R::RefreshToken& m) {
    // An empty token is no credential: the signal client keeps the one it holds, and nobody
    // above is told to take "" for it.
    if (m.value.empty()) {
      log->warn("ignoring an empty refreshed token");
      co_return EngineResult{};
    }
    s->emit(SessionEvent{SessionEvent::RefreshToken{s->client->server_url(), std::move(m.value)}});
    co_return EngineResult{};
  }
  asio::awaitable<EngineResult> operator()(R::TrackSubscribed& m) {
    s->emit(SessionEvent{SessionEvent::LocalTrackSubscribed{std::move(m.value.track_sid)}});
    co_return EngineResult{};
  }
  asio::awaitable<EngineResult> operator()(R::RoomMoved& m) {
    s->emit(SessionEvent{SessionEvent::RoomMoved{std::move(m.value)}});
    co_return EngineResult{};
  }
  asio::awaitable<EngineResult> operator()(R::MediaSectionsRequirement& m) {
    if (!s->single_pc) co_return EngineResult{};
    const auto audios = m.value.num_audios, videos = m.value.num_videos;
    log->debug("MediaSectionsRequirement: adding {} audio and {} video recvonly transceivers", audios, videos);
    livekit_ffi::RtpTransceiverInit recvonly;
    recvonly.direction = kReceiveOnly;
    auto pc = s->publisher->peer_connection();
    // Audio sections are added first, then video: 2 audio and 1 video give audio, audio, video.
    // The first failure returns its error before any negotiation is queued.
    for (auto [media, count] : {std::pair{livekit_ffi::MediaType::Audio, audios}, std::pair{livekit_ffi::MediaType::Video, videos}})
      for (uint32_t i = 0; i < count; ++i)
        if (auto t = pc->add_transceiver_for_media(media, recvonly); !t)
          co_return std::unexpected(EngineError::rtc(RtcErrorType::Internal, t.error()));
    // Queued once after the loop, so a single request covers all the added transceivers.
    s->negotiation->queue_negotiation();
    co_return EngineResult{};
  }
  asio::awaitable<EngineResult> operator()(R::PublishDataTrackResponse& m) {
    if (!m.value.info) co_return std::unexpected(EngineError::internal("Missing info"));
    emit_local_data_track_input(*s, data_track::Published{std::move(*m.value.info)});
    co_return EngineResult{};
  }
  asio::awaitable<EngineResult> operator()(R::UnpublishDataTrackResponse& m) {
    if (!m.value.info) co_return std::unexpected(EngineError::internal("Missing info"));
    // The handle arrives as a wider integer and is checked before it is narrowed, so an
    // out-of-range value ends in an error instead of unpublishing a different track.
    auto handle = data_track_handle(m.value.info->pub_handle);
    if (!handle) co_return std::unexpected(EngineError::internal(handle.error()));
    emit_local_data_track_input(*s, data_track::Unpublished{*handle});
    co_return EngineResult{};
  }
  asio::awaitable<EngineResult> operator()(R::DataTrackSubscriberHandles& m) {
    // The table is completed before it is emitted, so one invalid handle rejects the whole message
    // and the engine does not see part of a table.
    data_track::SubscriberHandles table;
    for (auto& [raw, track] : m.value.sub_handles) {
      auto handle = data_track_handle(raw);
      if (!handle) co_return std::unexpected(EngineError::internal(handle.error()));
      table.handles.emplace(*handle, std::move(track));
    }
    data_track::RemoteInput input = std::move(table);
    s->emit(SessionEvent{SessionEvent::RemoteDataTrackInput{std::move(input)}});
    co_return EngineResult{};
  }
  asio::awaitable<EngineResult> operator()(R::RequestResponse& m) {
    auto& r = m.value;
    // The request is optional and holds one of several kinds. The pointer stays null unless it is
    // present and is a data track publication.
    auto* publish = r.request ? std::get_if<lp::RequestResponse::PublishDataTrack>(&*r.request) : nullptr;
    // A refused publication is matched by its publisher handle and goes to the local data tracks.
    // Other answers, and a publication whose handle is outside 1 to 65535, go to the waiter
    // registered under the request id.
    if (publish && publish->value.pub_handle >= 1 && publish->value.pub_handle <= 65535) {
      emit_local_data_track_input(
          *s, data_track::PublishRefused{static_cast<uint16_t>(publish->value.pub_handle), refusal_of(r.reason), r.message});
    } else {
      s->pending_requests.complete(r.request_id, r);
    }
    co_return EngineResult{};
  }
  asio::awaitable<EngineResult> operator()(R::StoreDataBlobResponse& m) {
    // Store and get answers have separate waiter tables, so each request id is looked up among
    // requests of its own kind.
    s->blob_store_waiters.complete(m.value.request_id, m.value);
    co_return EngineResult{};
  }
  asio::awaitable<EngineResult> operator()(R::GetDataBlobResponse& m) {
    s->blob_get_waiters.complete(m.value.request_id, m.value);
    co_return EngineResult{};
  }
  // Overload resolution prefers a non-template function on an equal match, so this takes just the
  // alternatives without a handler above. A new message type therefore compiles without one and is
  // dropped here with success.
  template <class Other>
  asio::awaitable<EngineResult> operator()(Other&) {
    co_return EngineResult{};
  }
};

}  // namespace

// The message is taken by value so that it lives in this coroutine's frame. The handlers receive
// references into it and may suspend, which is why the visit's result is awaited here and not
// returned to the caller unfinished.
asio::awaitable<EngineResult> handle_signal_message(std::shared_ptr<RtcSession::Impl> s, RtcSession& session,
                                                    std::atomic<uint64_t>& max_size, lp::SignalResponse::Message m) {
  SignalMessageHandler handler{std::move(s), session, max_size};
  co_return co_await std::visit(handler, m);
}

}  // namespace livekit::rtc_engine::session_detail
