#include "rtc_engine/rtc_session.h"

#include <charconv>
#include <deque>

#include <nlohmann/json.hpp>

#include "client/join.h"
#include "livekit_ffi/data_channel.h"
#include "livekit_ffi/rtp_objects.h"
#include "protocol/codec.h"
#include "data_track/engine_link.h"
#include "rtc_engine/bridge_ops.h"
#include "webrtc_bridge/data_channel.h"
#include "webrtc_bridge/peer_connection_factory.h"
#include "zorv_rt/log.h"
#include "zorv_rt/runtime.h"
#include "zorv_rt/select.h"
#include "zorv_rt/time.h"

namespace livekit::rtc_engine {

namespace asio = boost::asio;
namespace lp = livekit_protocol;
namespace sc = livekit::signal_client;
namespace pcf = webrtc_bridge::peer_connection_factory::ffi;
namespace dcf = webrtc_bridge::data_channel::ffi;

namespace {

constexpr std::string_view kTarget = "livekit::rtc_engine::rtc_session";

// What the library's callbacks hand the session's RTC task.
struct RtcEvent {
  struct IceCandidate {
    TransportTarget target;
    std::string mid;
    int32_t index;
    std::string line;
  };
  struct DataChannel {
    std::shared_ptr<livekit_ffi::DataChannel> channel;
  };
  struct Data {
    std::vector<uint8_t> bytes;
    bool binary;
    DataPacketKind kind;
  };
  struct ChannelState {};
  struct Track {
    std::shared_ptr<livekit_ffi::RtpTransceiver> transceiver;
  };
  std::variant<IceCandidate, DataChannel, Data, ChannelState, Track> event;
};
using RtcEventSender = zorv_rt::mpsc::UnboundedSender<RtcEvent>;

struct PeerForwarder final : pcf::PeerConnectionObserver {
  PeerForwarder(RtcEventSender tx, TransportTarget target) : tx(std::move(tx)), target(target) {}
  RtcEventSender tx;
  TransportTarget target;
  void on_ice_candidate(std::shared_ptr<livekit_ffi::IceCandidate> c) override {
    (void)tx.send(RtcEvent{RtcEvent::IceCandidate{target, c->sdp_mid(), c->sdp_mline_index(), c->candidate()}});
  }
  void on_data_channel(std::shared_ptr<livekit_ffi::DataChannel> channel) override {
    (void)tx.send(RtcEvent{RtcEvent::DataChannel{std::move(channel)}});
  }
  void on_track(std::shared_ptr<livekit_ffi::RtpTransceiver> transceiver) override {
    (void)tx.send(RtcEvent{RtcEvent::Track{std::move(transceiver)}});
  }
};

struct ChannelForwarder final : dcf::DataChannelObserver {
  ChannelForwarder(RtcEventSender tx, DataPacketKind kind) : tx(std::move(tx)), kind(kind) {}
  RtcEventSender tx;
  DataPacketKind kind;
  void on_message(std::span<const uint8_t> data, bool binary) override {
    (void)tx.send(RtcEvent{RtcEvent::Data{std::vector<uint8_t>(data.begin(), data.end()), binary, kind}});
  }
  void on_state_change(livekit_ffi::DataState) override { (void)tx.send(RtcEvent{RtcEvent::ChannelState{}}); }
};

std::shared_ptr<livekit_ffi::PeerConnectionFactory> process_factory() {
  static std::mutex mutex;
  static std::weak_ptr<livekit_ffi::PeerConnectionFactory> shared;
  std::lock_guard lock(mutex);
  auto factory = shared.lock();
  if (!factory) {
    factory = livekit_ffi::create_peer_connection_factory(livekit_ffi::PeerConnectionFactoryOptions{});
    shared = factory;
  }
  return factory;
}

// "a=max-message-size:<n>" of an answer; nullopt when absent or unreadable.
std::optional<uint64_t> max_message_size(std::string_view sdp) {
  constexpr std::string_view kKey = "a=max-message-size:";
  auto at = sdp.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  auto digits = sdp.substr(at + kKey.size());
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

lp::SignalRequest trickle_request(const RtcEvent::IceCandidate& c) {
  nlohmann::json init = {{"candidate", c.line}, {"sdpMid", c.mid}, {"sdpMLineIndex", c.index}};
  lp::TrickleRequest t;
  t.candidate_init = init.dump();
  t.target = c.target == TransportTarget::Publisher ? lp::SignalTarget::Publisher : lp::SignalTarget::Subscriber;
  lp::SignalRequest r;
  r.message = lp::SignalRequest::Trickle{std::move(t)};
  return r;
}

}  // namespace

livekit_ffi::RtcConfiguration make_rtc_config(const lp::JoinResponse& join, livekit_ffi::RtcConfiguration config) {
  if (config.ice_servers.empty())
    for (const auto& s : join.ice_servers) config.ice_servers.push_back({s.urls, s.username, s.credential});
  if (join.client_configuration && static_cast<int32_t>(join.client_configuration->force_relay) == 2)
    config.ice_transport_type = 1;  // relay
  return config;
}

struct RtcSession::Impl {
  std::shared_ptr<sc::SignalClient> client;
  std::shared_ptr<livekit_ffi::PeerConnectionFactory> factory;
  std::shared_ptr<PeerTransport> publisher;
  std::shared_ptr<PeerTransport> subscriber;
  std::shared_ptr<livekit_ffi::DataChannel> reliable, lossy, data_track;
  std::shared_ptr<DataChannelSender> data_track_sender;
  std::vector<std::shared_ptr<livekit_ffi::DataChannel>> remote_channels;
  std::vector<std::shared_ptr<void>> observers;
  std::shared_ptr<PublisherNegotiation> negotiation;
  ReliableSequences sequences;
  std::atomic<uint32_t> next_sequence{1};
  zorv_rt::mpsc::UnboundedSender<SessionEvent> events;
  std::optional<zorv_rt::watch::Sender<bool>> close_tx;
  std::optional<zorv_rt::watch::Receiver<bool>> close_rx;
  // Reliable packets sent, kept for a resume: the server's last sequence says which to resend.
  std::mutex retry_mutex;
  std::deque<std::pair<uint32_t, std::vector<uint8_t>>> retry_buffer;
  uint64_t retry_bytes = 0;
  static constexpr uint64_t kRetryLimit = 2'097'152;
  std::mutex tasks_mutex;
  std::vector<zorv_rt::JoinHandle<void>> tasks;
  zorv_rt::Notify channel_state;
  std::atomic<bool> closed{false};
  zorv_rt::Duration publisher_open_wait;

  explicit Impl(std::pair<zorv_rt::mpsc::UnboundedSender<SessionEvent>, SessionEventReceiver> placeholder)
      : events(std::move(placeholder.first)) {}
};

RtcSession::~RtcSession() = default;

namespace {

asio::awaitable<void> handle_signal_message(std::shared_ptr<RtcSession::Impl> s, RtcSession& session,
                                            std::atomic<uint64_t>& max_size, const lp::SignalResponse::Message& m) {
  auto log = zorv_rt::logger(kTarget);
  data_track::forward_signal_message(m, session.participant_identity(), s->events);
  if (auto* answer = std::get_if<lp::SignalResponse::Answer>(&m)) {
    if (auto size = max_message_size(answer->value.sdp)) max_size = *size;
    auto desc = livekit_ffi::create_session_description(livekit_ffi::SdpType::Answer, answer->value.sdp);
    if (!desc) {
      log->error("failed to parse the publisher answer: {}", redacted_sdp_error(desc.error()));
      co_return;
    }
    auto applied = co_await s->publisher->set_remote_description(std::move(*desc));
    if (!applied) log->error("failed to apply the publisher answer: {}", applied.error().debug());
    s->negotiation->answer_applied();
  } else if (auto* offer = std::get_if<lp::SignalResponse::Offer>(&m)) {
    if (!s->subscriber) co_return;
    auto desc = livekit_ffi::create_session_description(livekit_ffi::SdpType::Offer, offer->value.sdp);
    if (!desc) co_return;
    auto applied = co_await s->subscriber->set_remote_description(std::move(*desc));
    if (!applied) {
      log->error("failed to apply the subscriber offer: {}", applied.error().debug());
      co_return;
    }
    auto made = co_await bridge_ops::create_answer(s->subscriber->peer_connection(), {});
    if (!made) co_return;
    lp::SessionDescription d;
    d.type = "answer";
    d.sdp = (*made)->stringify();
    d.id = offer->value.id;
    auto set = co_await bridge_ops::set_local_description(s->subscriber->peer_connection(), std::move(*made));
    if (!set.ok()) co_return;
    lp::SignalRequest r;
    r.message = lp::SignalRequest::Answer{std::move(d)};
    co_await s->client->send(std::move(r));
  } else if (auto* trickle = std::get_if<lp::SignalResponse::Trickle>(&m)) {
    auto init = nlohmann::json::parse(trickle->value.candidate_init, nullptr, false);
    if (init.is_discarded() || !init.is_object()) co_return;
    auto candidate = livekit_ffi::create_ice_candidate(init.value("sdpMid", std::string()), init.value("sdpMLineIndex", 0),
                                                       init.value("candidate", std::string()));
    if (!candidate) co_return;
    auto& transport =
        trickle->value.target == lp::SignalTarget::Subscriber && s->subscriber ? s->subscriber : s->publisher;
    auto added = co_await transport->add_ice_candidate(*candidate);
    if (!added) log->warn("failed to add ice candidate: {}", added.error().debug());
  } else if (auto* update = std::get_if<lp::SignalResponse::Update>(&m)) {
    (void)s->events.send(SessionEvent{SessionEvent::ParticipantUpdate{update->value.participants}});
  } else if (auto* published = std::get_if<lp::SignalResponse::TrackPublished>(&m)) {
    session.pending_tracks().deliver(published->value);
  } else if (auto* leave = std::get_if<lp::SignalResponse::Leave>(&m)) {
    SessionEvent::Close close;
    close.source = "server leave";
    close.reason = static_cast<DisconnectReason>(leave->value.reason);
    close.action = static_cast<LeaveAction>(leave->value.action);
    (void)s->events.send(SessionEvent{std::move(close)});
  }
  (void)session;
}

asio::awaitable<void> signal_task(std::shared_ptr<RtcSession> session, std::shared_ptr<RtcSession::Impl> s,
                                  std::atomic<uint64_t>* max_size, sc::SignalEventReceiver events,
                                  zorv_rt::watch::Receiver<bool> close) {
  for (;;) {
    auto ready = co_await zorv_rt::select(events, close);
    if (ready.index() == 1) co_return;
    auto& event = std::get<0>(ready);
    if (!event) co_return;
    if (auto* message = std::get_if<sc::SignalEvent::Message>(&event->event)) {
      co_await handle_signal_message(s, *session, *max_size, *message->message);
    } else {
      SessionEvent::Close close_event;
      close_event.source = "signal client closed: " + std::get<sc::SignalEvent::Close>(event->event).reason;
      close_event.reconnect_reason = ReconnectReason::RrSignalDisconnected;
      close_event.action = LeaveAction::Resume;
      (void)s->events.send(SessionEvent{std::move(close_event)});
    }
  }
}

asio::awaitable<void> rtc_session_task(std::shared_ptr<RtcSession::Impl> s, zorv_rt::mpsc::UnboundedReceiver<RtcEvent> rtc,
                                       RtcEventSender rtc_tx, zorv_rt::watch::Receiver<bool> close) {
  auto log = zorv_rt::logger(kTarget);
  for (;;) {
    auto ready = co_await zorv_rt::select(rtc, close);
    if (ready.index() == 1) co_return;
    auto& event = std::get<0>(ready);
    if (!event) co_return;
    if (auto* c = std::get_if<RtcEvent::IceCandidate>(&event->event)) {
      co_await s->client->send(trickle_request(*c));
    } else if (auto* dc = std::get_if<RtcEvent::DataChannel>(&event->event)) {
      auto label = dc->channel->label();
      if (label == "_data_track") {
        s->observers.push_back(data_track::attach_data_track_channel(dc->channel, s->events.downgrade()));
        s->remote_channels.push_back(dc->channel);
        continue;
      }
      if (label != "_reliable" && label != "_lossy") continue;
      auto forwarder = std::make_shared<ChannelForwarder>(rtc_tx, label == "_reliable" ? DataPacketKind::Reliable
                                                                                       : DataPacketKind::Lossy);
      dc->channel->register_observer(std::make_unique<dcf::DataChannelObserverWrapper>(forwarder));
      s->observers.push_back(forwarder);
      s->remote_channels.push_back(dc->channel);
    } else if (auto* data = std::get_if<RtcEvent::Data>(&event->event)) {
      auto received = receive_data_packet(data->bytes, data->binary, data->kind, s->sequences);
      if (!received) {
        log->error("failed to handle data: {}", received.error().debug());
        continue;
      }
      if (!*received) continue;
      auto& packet = **received;
      if (auto* user = std::get_if<lp::DataPacket::User>(&packet.value)) {
        SessionEvent::Data out;
        out.participant_sid = packet.sender_sid ? packet.sender_sid : participant_sid(user->value.participant_sid);
        out.participant_identity = packet.sender_identity;
        out.payload = std::move(user->value.payload);
        out.topic = user->value.topic;
        out.kind = packet.kind;
        if (auto sent = s->events.send(SessionEvent{std::move(out)}); !sent)
          log->error("failed to emit incoming data packet: channel closed");
      }
    } else if (auto* track = std::get_if<RtcEvent::Track>(&event->event)) {
      auto receiver = track->transceiver->receiver();
      if (!receiver) continue;
      auto media = receiver->track();
      if (!media) continue;
      (void)s->events.send(SessionEvent{SessionEvent::MediaTrack{std::move(media), receiver->stream_ids(), track->transceiver}});
    } else {
      s->channel_state.notify_waiters();
    }
  }
}

// "_reliable" (ordered), "_lossy" and "_data_track" (unordered, no retransmissions), in
// this order; the first two forward their messages and state changes to the RTC task.
std::expected<void, std::string> create_session_data_channels(const livekit_ffi::PeerConnection& pc,
                                                              const RtcEventSender& rtc_tx, RtcSession::Impl& s) {
  livekit_ffi::DataChannelInit reliable_init;
  livekit_ffi::DataChannelInit lossy_init;
  lossy_init.ordered = false;
  lossy_init.has_max_retransmits = true;
  lossy_init.max_retransmits = 0;
  auto reliable = pc.create_data_channel("_reliable", reliable_init);
  if (!reliable) return std::unexpected(reliable.error());
  auto lossy = pc.create_data_channel("_lossy", lossy_init);
  if (!lossy) return std::unexpected(lossy.error());
  auto data_track = pc.create_data_channel("_data_track", lossy_init);
  if (!data_track) return std::unexpected(data_track.error());
  s.reliable = *reliable;
  s.lossy = *lossy;
  s.data_track = *data_track;
  auto forward = [&](const std::shared_ptr<livekit_ffi::DataChannel>& channel, DataPacketKind kind) {
    auto forwarder = std::make_shared<ChannelForwarder>(rtc_tx, kind);
    channel->register_observer(std::make_unique<dcf::DataChannelObserverWrapper>(forwarder));
    s.observers.push_back(forwarder);
  };
  forward(s.reliable, DataPacketKind::Reliable);
  forward(s.lossy, DataPacketKind::Lossy);
  return {};
}

asio::awaitable<EngineResult> offer_on(std::weak_ptr<PeerTransport> weak) {
  auto publisher = weak.lock();
  if (!publisher) co_return std::unexpected(EngineError::connection("engine is closed"));
  co_return co_await publisher->create_offer();
}

PublisherNegotiation::MakeOffer publisher_offers(std::weak_ptr<PeerTransport> weak) {
  return [weak] { return offer_on(weak); };
}

PeerTransport::OnOffer offer_sender(std::weak_ptr<sc::SignalClient> weak_client) {
  return [weak_client](const livekit_ffi::SessionDescription& offer) {
    auto c = weak_client.lock();
    if (!c) return;
    lp::SessionDescription d;
    d.type = "offer";
    d.sdp = offer.stringify();
    lp::SignalRequest r;
    r.message = lp::SignalRequest::Offer{std::move(d)};
    zorv_rt::spawn(c->send(std::move(r)), "send offer").detach();
  };
}

}  // namespace

// What the connect makes before the join: the session record, its channels and, for a
// single-connection join, the publisher with its first offer.
struct RtcSession::Prepared {
  std::shared_ptr<RtcSession::Impl> s;
  std::pair<zorv_rt::mpsc::UnboundedSender<SessionEvent>, SessionEventReceiver> events;
  std::pair<zorv_rt::mpsc::UnboundedSender<RtcEvent>, zorv_rt::mpsc::UnboundedReceiver<RtcEvent>> rtc;
  bool offer_in_join = false;
};

namespace {

std::expected<std::shared_ptr<livekit_ffi::PeerConnection>, std::string> make_peer_connection(
    RtcSession::Impl& s, const livekit_ffi::RtcConfiguration& config, const RtcEventSender& rtc_tx, TransportTarget target) {
  auto forwarder = std::make_shared<PeerForwarder>(rtc_tx, target);
  s.observers.push_back(forwarder);
  return s.factory->create_peer_connection(config, std::make_unique<pcf::PeerConnectionObserverWrapper>(forwarder));
}

// The publisher of a single-connection join: its data channels and three audio and three
// video receive-only transceivers.
std::expected<void, std::string> make_early_publisher(RtcSession::Impl& s, const livekit_ffi::RtcConfiguration& config,
                                                      const RtcEventSender& rtc_tx) {
  auto pc = make_peer_connection(s, config, rtc_tx, TransportTarget::Publisher);
  if (!pc) return std::unexpected(pc.error());
  s.publisher = std::make_shared<PeerTransport>(TransportTarget::Publisher, *pc, true);
  auto channels = create_session_data_channels(**pc, rtc_tx, s);
  if (!channels) return channels;
  livekit_ffi::RtpTransceiverInit recvonly;
  recvonly.direction = 2;  // receive only
  for (auto media : {livekit_ffi::MediaType::Audio, livekit_ffi::MediaType::Video})
    for (int i = 0; i < 3; ++i)
      if (auto t = (*pc)->add_transceiver_for_media(media, recvonly); !t) return std::unexpected(t.error());
  return {};
}

}  // namespace

asio::awaitable<std::expected<RtcSession::Connected, EngineError>> RtcSession::connect(std::string url, std::string token,
                                                                                    SessionOptions options) {
  options.rtc_config.enable_sctp_snap = true;
  Prepared prep{std::make_shared<Impl>(zorv_rt::mpsc::unbounded_channel<SessionEvent>()),
                zorv_rt::mpsc::unbounded_channel<SessionEvent>(), zorv_rt::mpsc::unbounded_channel<RtcEvent>()};
  prep.s->events = prep.events.first;
  prep.s->factory = options.factory ? options.factory : process_factory();
  prep.s->publisher_open_wait = options.publisher_open_wait;

  std::optional<lp::SessionDescription> offer;
  if (options.signal_options.single_peer_connection) {
    auto made = make_early_publisher(*prep.s, options.rtc_config, prep.rtc.first);
    if (!made) co_return std::unexpected(EngineError::rtc(RtcErrorType::Internal, made.error()));
    offer = co_await prep.s->publisher->create_initial_offer();
    prep.offer_in_join = offer.has_value();
  }
  // Default arguments built inside a co_await expression trip GCC 12: pass them as locals.
  sc::RegionSettings regions;
  auto joined = co_await sc::join_with_region_fallback(url, token, options.signal_options, offer, regions);
  if (!joined) co_return std::unexpected(EngineError::signal(joined.error()));
  auto client = joined->client;
  // Without the single-connection join the early publisher keeps no deferred offer.
  if (prep.s->publisher && !client->single_peer_connection()) co_await prep.s->publisher->drop_deferred_local_offer();
  auto built = start(std::move(prep), std::move(*joined), std::move(options));
  // A connect that fails after the join closes the signal client it opened.
  if (!built) co_await client->close();
  co_return built;
}

std::expected<RtcSession::Connected, EngineError> RtcSession::start(Prepared prep, signal_client::SignalJoin joined,
                                                                    SessionOptions options) {
  auto s = prep.s;
  auto client = joined.client;
  auto join = joined.join_response;
  if (!join.participant || !join.participant->sid.starts_with("PA_"))
    return std::unexpected(EngineError::internal("Join response missing participant info"));

  std::shared_ptr<RtcSession> session(new RtcSession());
  session->sid_ = join.participant->sid;
  session->identity_ = join.participant->identity;
  session->impl_ = s;
  s->client = client;
  const bool single_pc = client->single_peer_connection();
  auto config = make_rtc_config(join, options.rtc_config);
  const RtcEventSender& rtc_tx = prep.rtc.first;

  if (!s->publisher) {
    auto publisher_pc = make_peer_connection(*s, config, rtc_tx, TransportTarget::Publisher);
    if (!publisher_pc) return std::unexpected(EngineError::rtc(RtcErrorType::Internal, publisher_pc.error()));
    s->publisher = std::make_shared<PeerTransport>(TransportTarget::Publisher, *publisher_pc, single_pc);
    auto channels = create_session_data_channels(**publisher_pc, rtc_tx, *s);
    if (!channels) return std::unexpected(EngineError::rtc(RtcErrorType::Internal, channels.error()));
  } else if (auto applied = s->publisher->peer_connection()->set_configuration(config); !applied) {
    return std::unexpected(EngineError::rtc(RtcErrorType::Internal, applied.error()));
  }
  if (!single_pc) {
    auto subscriber_pc = make_peer_connection(*s, config, rtc_tx, TransportTarget::Subscriber);
    if (!subscriber_pc) return std::unexpected(EngineError::rtc(RtcErrorType::Internal, subscriber_pc.error()));
    s->subscriber = std::make_shared<PeerTransport>(TransportTarget::Subscriber, *subscriber_pc, false);
  }

  // Every publisher offer goes to the server once applied.
  s->publisher->set_on_offer(offer_sender(client));
  NegotiationOptions negotiation_options;
  negotiation_options.fast_publish = join.fast_publish;
  s->negotiation = std::make_shared<PublisherNegotiation>(negotiation_options, publisher_offers(s->publisher));

  auto close_channel = zorv_rt::watch::channel<bool>(false);
  auto& close_rx = close_channel.second;
  s->close_tx.emplace(std::move(close_channel.first));
  s->close_rx.emplace(close_rx);
  // The "_data_track" channel: what the server sends on it goes to the remote data-track
  // manager, and our frames go out through its sender.
  auto data_track_channel = data_track::attach_data_track_channel(
      s->data_track, s->events.downgrade(), [weak = std::weak_ptr<Impl>(s)] {
        if (auto alive = weak.lock()) alive->channel_state.notify_waiters();
      });
  s->data_track_sender = std::make_shared<DataChannelSender>(DataChannelSenderOptions{data_track_channel, close_rx, 8192});
  data_track::forward_join(join, session->identity_, s->events);
  {
    std::lock_guard lock(s->tasks_mutex);
    s->tasks.push_back(zorv_rt::spawn(
        signal_task(session, s, &session->max_message_size_, std::move(joined.events), close_rx), "signal_task"));
    s->tasks.push_back(
        zorv_rt::spawn(rtc_session_task(s, std::move(prep.rtc.second), rtc_tx, close_rx), "rtc_session_task"));
    s->tasks.push_back(zorv_rt::spawn(
        [](std::shared_ptr<DataChannelSender> sender) -> asio::awaitable<void> { co_await sender->run(); }(
            s->data_track_sender),
        "dc_send_task"));
  }
  // The answer to an offer that travelled in the join completes the first negotiation.
  if (prep.offer_in_join && single_pc) s->negotiation->mark_requested();
  else if (single_pc || join.fast_publish || !join.subscriber_primary) s->negotiation->queue_negotiation();
  return Connected{session, std::move(join), std::move(prep.events.second)};
}

asio::awaitable<EngineResult> RtcSession::publish_data(lp::DataPacket packet, DataPacketKind kind) {
  auto s = impl_;
  if (s->closed) co_return std::unexpected(EngineError::connection("engine is closed"));
  const bool reliable = kind == DataPacketKind::Reliable;
  auto& channel = reliable ? s->reliable : s->lossy;
  if (channel->state() != livekit_ffi::DataState::Open) {
    if (!s->negotiation->negotiation_requested()) s->negotiation->queue_negotiation();
    auto clock = zorv_rt::current_clock();
    zorv_rt::Deadline deadline(clock, clock->now() + s->publisher_open_wait);
    while (channel->state() != livekit_ffi::DataState::Open) {
      auto changed = s->channel_state.notified();
      if (channel->state() == livekit_ffi::DataState::Open) break;
      auto ready = co_await zorv_rt::select(changed, deadline);
      if (ready.index() == 1)
        co_return std::unexpected(EngineError::connection("could not establish publisher connection: timeout"));
    }
  }
  packet.kind = lp::DataPacket::kind_for(reliable);
  if (reliable) packet.sequence = s->next_sequence.fetch_add(1);
  packet.participant_sid = sid_;
  packet.participant_identity = identity_;
  auto bytes = lp::encode(packet);
  const uint64_t limit = max_message_size_.load();
  if (limit != 0 && bytes.size() > limit) {
    auto error = EngineError::internal("data packet size (" + std::to_string(bytes.size()) +
                                       " bytes) exceeds the negotiated maximum message size (" + std::to_string(limit) +
                                       " bytes)");
    zorv_rt::logger(kTarget)->warn("{}", error.to_string());
    co_return std::unexpected(error);
  }
  if (!channel->send(std::span<const uint8_t>(bytes.data(), bytes.size()), true))
    co_return std::unexpected(EngineError::internal("failed to send data, dc not open? send buffer is full ?"));
  if (reliable) {
    std::lock_guard lock(s->retry_mutex);
    s->retry_bytes += bytes.size();
    s->retry_buffer.emplace_back(packet.sequence, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    while (s->retry_bytes > Impl::kRetryLimit && !s->retry_buffer.empty()) {
      s->retry_bytes -= s->retry_buffer.front().second.size();
      s->retry_buffer.pop_front();
    }
  }
  co_return EngineResult{};
}

asio::awaitable<std::expected<lp::ReconnectResponse, EngineError>> RtcSession::resume(ReconnectReason reason) {
  auto s = impl_;
  auto events = zorv_rt::mpsc::unbounded_channel<sc::SignalEvent>();
  auto response = co_await s->client->resume(static_cast<int32_t>(reason), events.first);
  if (!response) co_return std::unexpected(EngineError::signal(response.error()));
  {
    std::lock_guard lock(s->tasks_mutex);
    s->tasks.push_back(zorv_rt::spawn(
        signal_task(shared_from_this(), s, &max_message_size_, std::move(events.second), *s->close_rx), "signal_task"));
  }
  {
    auto guard = co_await s->client->lifecycle_lock().write();
    (void)sc::SignalLifecycle::apply(s->client->lifecycle_state(),
                                     sc::SignalLifecycleInput(sc::SignalLifecycleInputKind::Reconnected));
  }
  {
    auto guard = co_await s->client->lifecycle_lock().read();
    if (auto& transport = s->client->lifecycle_state().transport) co_await s->client->flush_queue(*transport);
  }
  // Reliable retry: everything above the server's last sequence, in order.
  std::vector<std::vector<uint8_t>> resend;
  {
    std::lock_guard lock(s->retry_mutex);
    for (auto& [seq, bytes] : s->retry_buffer)
      if (seq > response->last_message_seq) resend.push_back(bytes);
  }
  for (auto& bytes : resend)
    if (!s->reliable->send(std::span<const uint8_t>(bytes.data(), bytes.size()), true))
      zorv_rt::logger(kTarget)->error("failed to resend a reliable data packet after resume");
  co_return std::move(*response);
}

std::shared_ptr<PeerTransport> RtcSession::publisher() const { return impl_->publisher; }

std::shared_ptr<DataChannelSender> RtcSession::data_track_sender() const { return impl_->data_track_sender; }

asio::awaitable<EngineResult> RtcSession::ensure_data_track_open() {
  auto s = impl_;
  if (s->closed) co_return std::unexpected(EngineError::connection("engine is closed"));
  if (s->data_track->state() == livekit_ffi::DataState::Open) co_return EngineResult{};
  if (!s->negotiation->negotiation_requested()) s->negotiation->queue_negotiation();
  auto clock = zorv_rt::current_clock();
  zorv_rt::Deadline deadline(clock, clock->now() + s->publisher_open_wait);
  while (s->data_track->state() != livekit_ffi::DataState::Open) {
    auto changed = s->channel_state.notified();
    if (s->data_track->state() == livekit_ffi::DataState::Open) break;
    auto ready = co_await zorv_rt::select(changed, deadline);
    if (ready.index() == 1)
      co_return std::unexpected(EngineError::connection("could not establish publisher connection: timeout"));
    if (s->closed) co_return std::unexpected(EngineError::connection("engine is closed"));
  }
  co_return EngineResult{};
}

void RtcSession::publisher_negotiation_needed() { impl_->negotiation->queue_negotiation(); }

asio::awaitable<void> RtcSession::send_request(lp::SignalRequest request) { co_await impl_->client->send(std::move(request)); }

asio::awaitable<void> RtcSession::close() {
  auto s = impl_;
  if (s->closed.exchange(true)) co_return;
  if (s->close_tx) (void)s->close_tx->send(true);
  std::vector<zorv_rt::JoinHandle<void>> tasks;
  {
    std::lock_guard lock(s->tasks_mutex);
    tasks.swap(s->tasks);
  }
  for (auto& t : tasks) (void)co_await t.join();
  s->publisher->close();
  if (s->subscriber) s->subscriber->close();
  lp::SignalRequest leave;
  lp::LeaveRequest request;
  request.reason = lp::DisconnectReason::ClientInitiated;
  leave.message = lp::SignalRequest::Leave{request};
  co_await s->client->send(std::move(leave));
  co_await s->client->close();
}

}  // namespace livekit::rtc_engine
