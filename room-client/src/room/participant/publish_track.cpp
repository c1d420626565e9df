/*
 * Publishes and unpublishes the local participant's tracks. Publishing registers the track's cid
 * as pending, sends the AddTrack request and waits for the server's TrackInfo; only then does it
 * build the publication, add a send-only transceiver to the publisher connection, tune the sender
 * and ask for a negotiation. The published handler is called near the end, so a publish that fails
 * earlier returns its error without that call. Unpublishing takes the sender off the connection
 * first, because a refusal there must leave the publication as it was, and then undoes the links
 * between track, transceiver, handler and publication.
 */
#include <fmt/format.h>

#include "livekit_ffi/peer_connection.h"
#include "livekit_ffi/peer_connection_factory.h"
#include "livekit_ffi/rtc_runtime.h"
#include "livekit_ffi/video_track_source.h"
#include "protection/packet_trailer_handler.h"
#include "room/participant/participant.h"
#include "room/participant/publish_request.h"
#include "zorv_rt/log.h"
#include "zorv_rt/select.h"
#include "zorv_rt/time.h"

namespace livekit::room::participant {
namespace lp = livekit_protocol;
namespace {
constexpr std::string_view kTarget = "livekit::room::participant::local_participant";
using namespace std::chrono_literals;
using PublishResult = std::expected<LocalTrackPublication, RoomError>;

// Waits for the server's TrackInfo of `cid`; the entry is gone afterwards either way.
boost::asio::awaitable<std::expected<lp::TrackInfo, rtc_engine::EngineError>> add_track_at_server(
    std::shared_ptr<rtc_engine::RtcSession> session, lp::AddTrackRequest request) {
  // Copied because the request is moved into the signal below, while the cid is still needed to
  // remove the pending entry after a timeout.
  const std::string cid = request.cid;
  // Registered before the request goes out, so that even a very quick answer finds its entry. A
  // cid that is already pending is refused here and nothing is sent.
  auto rx = session->pending_tracks().add(cid);
  if (!rx) co_return std::unexpected(rtc_engine::EngineError::internal("track already published"));
  lp::SignalRequest signal;
  signal.message = lp::SignalRequest::AddTrack{std::move(request)};
  co_await session->send_request(std::move(signal));
  // Made after the send has finished, so the ten seconds cover the wait for the answer and not the
  // sending.
  auto deadline = zorv_rt::sleep_branch(10s);
  bool channel_open = true;
  while (channel_open) {
    // Index 0 is the server's answer and index 1 the timer. An empty answer means that the sending
    // side of the channel is gone.
    auto ready = co_await zorv_rt::select(*rx, deadline);
    if (ready.index() == 1) break;
    auto& info = std::get<0>(ready);
    if (info) co_return std::move(*info);
    channel_open = false;  // the sender went: only the timer ends the wait now
  }
  // A closed channel does not fail early: if it closes after 3 s, the remaining 7 s are still
  // waited out, and both kinds of silence end in the same timeout error. If the timer won, its
  // moment has already come.
  if (channel_open || !deadline.elapsed()) co_await zorv_rt::sleep_until(deadline.at());
  session->pending_tracks().remove(cid);
  co_return std::unexpected(
      rtc_engine::EngineError::internal("track publication timed out, no response received from the server"));
}

// The cast keeps the enumerator's number, so DegradationPreference has to list its values with the
// numbers the sender parameters expect.
uint32_t webrtc_degradation(DegradationPreference p) { return static_cast<uint32_t>(p); }

// A participant's own factory wins. Otherwise callers share one that is held here only weakly: it
// goes with its last user, and the next call creates a new one. The mutex keeps two simultaneous
// callers from each creating a factory.
std::shared_ptr<livekit_ffi::PeerConnectionFactory> factory_of(const LocalParticipantState& local) {
  if (local.factory) return local.factory;
  static std::mutex mutex;
  static std::weak_ptr<livekit_ffi::PeerConnectionFactory> shared;
  std::lock_guard lock(mutex);
  auto f = shared.lock();
  if (!f) shared = f = livekit_ffi::create_default_peer_connection_factory();
  return f;
}

// The handler is needed for any packet trailer option or for a publish timing observer. With the
// observer alone it is installed but stays disabled. Track and source get the same handler, and
// unpublish_track has to clear both.
void install_packet_trailer(const track::LocalVideoTrack& video, const livekit_ffi::RtpSender& sender,
                            const TrackPublishOptions& options, const LocalParticipantState& local,
                            const TrackSid& sid) {
  const bool trailer =
      options.packet_trailer_user_timestamp || options.packet_trailer_frame_id || options.packet_trailer_user_data;
  const bool timing = video.has_publish_timing_observer();
  if (!trailer && !timing) return;
  zorv_rt::logger(kTarget)->info(
      "sender frame transformer enabled for local video track {} (packet_trailer={}, publish_timing={})", sid.value,
      trailer, timing);
  auto factory = factory_of(local);
  auto handler = livekit_ffi::new_packet_trailer_handler_for_rtp_sender(factory->runtime(), sender.rtc_object());
  // Without a handler the track is still published, just with no transformer.
  if (!handler) return;
  handler->set_enabled(trailer);
  video.set_packet_trailer_handler(handler);
  video.source()->set_packet_trailer_handler(handler);
}

}  // namespace

boost::asio::awaitable<PublishResult> LocalParticipant::publish_track(track::LocalTrack track,
                                                                      TrackPublishOptions options) const {
  const auto* video = std::get_if<track::LocalVideoTrack>(&track.value());
  // These stay 0 by 0 for a track that is not video.
  uint32_t width = 0, height = 0;
  if (video) {
    const auto resolution = video->source()->video_resolution();
    width = resolution.width;
    height = resolution.height;
  }
  // Planned once, before the first suspension. The request and the transceiver both take their
  // layers from this plan, so what the server was told matches what is sent, even if the
  // resolution changes during the wait.
  const auto plan = plan_publish(track.rtc_track()->id(), track.name(), track.kind(), track.is_muted(), width, height,
                                 options, static_cast<lp::Encryption::Type>(local_->encryption_type));
  if (!inner_->engine) co_return std::unexpected(RoomError(rtc_engine::EngineError::connection("engine is closed")));

  auto session = co_await inner_->engine->session();
  if (!session) co_return std::unexpected(RoomError(session.error()));
  auto info = co_await add_track_at_server(*session, plan.request);
  if (!info) co_return std::unexpected(RoomError(info.error()));

  auto publication_inner = publication::TrackPublication::create(*info, track.to_track());
  if (!publication_inner) co_return std::unexpected(RoomError::internal(publication_inner.error()));
  const LocalTrackPublication publication(*publication_inner);
  if (auto r = track.to_track().update_info(*info); !r) co_return std::unexpected(RoomError::internal(r.error()));
  TrackPublication::set_track(publication.inner(), TrackPublication(publication), track.to_track());

  // Asked for again because the wait for the server can last up to ten seconds and the engine may
  // have another session by then. The transceiver must go to the publisher of the current one.
  session = co_await inner_->engine->session();
  if (!session) co_return std::unexpected(RoomError(session.error()));
  auto publisher = (*session)->publisher();
  if (video) {
    uint64_t sum = 0;
    // Only encodings that carry a maximum count, and a negative one counts as 0: 500000, 150000
    // and one without a maximum give 650000. A sum of 0 is passed on as no target at all.
    for (const auto& e : plan.encodings)
      if (e.has_max_bitrate_bps) sum += static_cast<uint64_t>(std::max(e.max_bitrate_bps, 0));
    co_await publisher->set_start_bitrate_target(sum ? std::optional<uint64_t>(sum) : std::nullopt,
                                                 options.source == track::TrackSource::ScreenShare);
  }
  livekit_ffi::RtpTransceiverInit init;
  init.direction = 1;  // send only
  init.send_encodings = plan.encodings;
  auto transceiver = publisher->peer_connection()->add_transceiver(track.rtc_track(), init);
  if (!transceiver) co_return std::unexpected(RoomError(rtc_engine::EngineError::rtc(rtc_engine::RtcErrorType::Internal, transceiver.error())));
  auto sender = (*transceiver)->sender();
  if (video) {
    sender->set_video_encoder_backend(static_cast<uint32_t>(options.video_encoder_backend));
    auto capabilities = factory_of(*local_)->rtp_sender_capabilities(livekit_ffi::MediaType::Video);
    // Set before the negotiation is requested below, so that the offer already has the codecs in
    // this order.
    auto preferences = video_codec_preferences(capabilities.codecs, options.video_codec, rtx_enabled_from_env());
    if (auto r = (*transceiver)->set_codec_preferences(preferences); !r) {
      // Nothing of a refused publish stays behind: the sender leaves the connection, and the
      // renegotiation without it ends the track at the server.
      (void)publisher->peer_connection()->remove_track(sender);
      (void)(*transceiver)->stop_standard();
      (*session)->publisher_negotiation_needed();
      co_return std::unexpected(RoomError(rtc_engine::EngineError::rtc(rtc_engine::RtcErrorType::Internal, r.error())));
    }
  }
  // unpublish_track finds the sender through this link; without it, the track could not be taken
  // off the connection.
  track.set_transceiver(*transceiver);

  if (video) {
    const auto preference = degradation_preference_for(options);
    // The current parameters are read, changed in one place and written back, as WebRTC expects,
    // so the encodings set above are kept. A failure is only logged, and the publish goes on.
    auto params = sender->get_parameters();
    params.has_degradation_preference = true;
    params.degradation_preference = webrtc_degradation(preference);
    if (auto r = sender->set_parameters(params); r) {
      zorv_rt::logger(kTarget)->debug("Set degradation preference to {} for video track (height={})",
                                      enum_name(preference), video->source()->video_resolution().height);
    } else {
      zorv_rt::logger(kTarget)->warn("Failed to set degradation preference: {}", r.error());
    }
    install_packet_trailer(*video, *sender, options, *local_, publication.sid());
  }
  (*session)->publisher_negotiation_needed();
  publication.set_publish_options(options);
  // Listed before the handler is called, so a handler that looks the publication up by its sid
  // finds it.
  Participant::add_publication(inner_, Participant(*this), TrackPublication(publication));
  local_->local_track_published.call(*this, publication);
  // Enabled after the published handler, in which the room passes the track to its end-to-end
  // encryption.
  track.inner()->enable();
  co_return publication;
}

boost::asio::awaitable<PublishResult> LocalParticipant::unpublish_track(TrackSid sid, bool stop_on_unpublish) const {
  auto publication = get_track_publication(sid);
  if (!publication) co_return std::unexpected(RoomError::internal("track not found"));
  auto track = publication->track();
  // Any missing link in this chain leaves the sender null. The connection is then left alone, but
  // the publication is still removed and reported below.
  auto transceiver = track ? track->transceiver() : nullptr;
  auto sender = transceiver ? transceiver->sender() : nullptr;
  if (sender && inner_->engine) {
    // The server learns of a track's end only from an offer without the media an earlier offer
    // carried. A sender no offer has carried yet (published within the last negotiation's delay)
    // is offered first: else the server keeps the track it published on request for good. Not
    // during a reconnection, which the removal must not wait for: a restart publishes only what
    // is still published.
    if (transceiver->mid().empty() && !inner_->engine->reconnecting())
      if (auto session = inner_->engine->current_session(); session && !session->closed())
        if (auto offered = co_await session->publisher()->create_offer(); !offered)
          zorv_rt::logger(kTarget)->warn("the unpublished track's offer failed: {}", offered.error().debug());
    // A refused removal changes nothing: the track is still sent, so it is still published.
    if (auto r = inner_->engine->remove_track(sender); !r) co_return std::unexpected(RoomError(std::move(r.error())));
    inner_->engine->publisher_negotiation_needed();
  }
  (void)Participant::remove_publication(inner_, Participant(*this), sid);
  if (track) {
    track->set_transceiver(nullptr);
    // The trailer handler holds the sender, which holds the track and its source; the source
    // holds the handler: left in place, they would keep one another alive for good.
    if (const auto* video = std::get_if<track::LocalVideoTrack>(&track->value())) {
      video->set_packet_trailer_handler(nullptr);
      if (auto source = video->source()) source->set_packet_trailer_handler(nullptr);
    }
    // Without the flag the track keeps its enabled state and can go on being used locally.
    if (stop_on_unpublish) track->inner()->disable();
  }
  // The handler runs while the publication still has its track; the link is cut only afterwards,
  // so the publication returned to the caller has none.
  local_->local_track_unpublished.call(*this, *publication);
  TrackPublication::set_track(publication->inner(), TrackPublication(*publication), std::nullopt);
  co_return *publication;
}

}  // namespace livekit::room::participant
