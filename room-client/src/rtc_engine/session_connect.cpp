// Connecting a session: the publisher (before the join in single-connection mode), the join,
// then the transports, data channels, forwarders and tasks of the new session.
#include <api/rtp_transceiver_direction.h>

#include "client/join.h"
#include "protocol/codec.h"
#include "rtc_engine/rtc_config.h"
#include "rtc_engine/session_forwarders.h"
#include "rtc_engine/session_impl.h"
#include "zorv_rt/log.h"
#include "zorv_rt/runtime.h"

namespace livekit::rtc_engine {

namespace asio = boost::asio;
namespace lp = livekit_protocol;
namespace sc = livekit::signal_client;

using namespace session_detail;

namespace {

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
  // Stored once all three channels exist, so a failed creation leaves the session record without a
  // partial set.
  s.reliable = *reliable;
  s.lossy = *lossy;
  s.data_track = *data_track;
  auto forward = [&](const std::shared_ptr<livekit_ffi::DataChannel>& channel, DataPacketKind kind) {
    auto forwarder = std::make_shared<ChannelForwarder>(rtc_tx, kind, kind == DataPacketKind::Reliable ? "_reliable" : "_lossy",
                                                        s.dc_events);
    // The open flag and sent counter are the ones start() gives to the pump, which is how the
    // callbacks' findings reach the sending side. They are set before the observer is registered,
    // because a callback may come as soon as it is.
    forwarder->open = kind == DataPacketKind::Reliable ? s.reliable_open : s.lossy_open;
    forwarder->sent = kind == DataPacketKind::Reliable ? s.reliable_sent : s.lossy_sent;
    channel->register_observer(std::make_unique<dcf::DataChannelObserverWrapper>(forwarder));
    s.keep(forwarder);
  };
  forward(s.reliable, DataPacketKind::Reliable);
  forward(s.lossy, DataPacketKind::Lossy);
  // Holds a downgraded sender, so the data track callback does not keep the session's event
  // channel open by itself.
  auto data_track_forwarder = std::make_shared<DataTrackForwarder>(s.events.downgrade());
  s.data_track_channel = bridge_send_channel(
      s.data_track, [data_track_forwarder](std::span<const uint8_t> data, bool binary) {
        data_track_forwarder->on_message(data, binary);
      });
  return {};
}

asio::awaitable<EngineResult> offer_on(std::weak_ptr<PeerTransport> weak) {
  // The locked reference lives in the coroutine's frame and keeps the transport alive until its
  // offer is finished.
  auto publisher = weak.lock();
  if (!publisher) co_return std::unexpected(EngineError::connection("engine is closed"));
  co_return co_await publisher->create_offer();
}

PublisherNegotiation::MakeOffer publisher_offers(std::weak_ptr<PeerTransport> weak) {
  // Captures the weak reference, so a stored negotiation does not prolong the transport's life;
  // the lock is tried anew for each offer.
  return [weak] { return offer_on(weak); };
}

// A joined signal client not yet handed to its session: a connect given up here (aborted at its
// next wait) closes it, else its task and stream would run on with nobody to end them.
struct UnstartedClient {
  // Null means disarmed: the destructor then does nothing.
  std::shared_ptr<sc::SignalClient> client;
  ~UnstartedClient() {
    // A destructor cannot wait, so the close runs as a detached task, which needs a runtime to run
    // on. The client goes in as a parameter because the coroutine's frame keeps parameters, while
    // captures would die with the temporary lambda.
    if (client && zorv_rt::Handle::in_runtime())
      zorv_rt::spawn(
          [](std::shared_ptr<sc::SignalClient> c) -> asio::awaitable<void> { co_await c->close(); }(std::move(client)),
          "close unstarted signal client")
          .detach();
  }
};

PeerTransport::OnOffer offer_sender(std::weak_ptr<sc::SignalClient> weak_client) {
  // An offer made after the client is gone is dropped. The callback itself cannot wait, so the
  // send is spawned below.
  return [weak_client](const livekit_ffi::SessionDescription& offer) {
    auto c = weak_client.lock();
    if (!c) return;
    lp::SessionDescription d;
    d.type = "offer";
    d.sdp = offer.stringify();
    // The text form hides the ICE password, a credential of the session.
    if (auto log = zorv_rt::logger(kSessionLogTarget); log->should_log(spdlog::level::debug))
      log->debug("sending publisher offer: {}", lp::to_text(d));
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
  // The sender is copied into the session record; the receiver leaves through Connected to whoever
  // called connect().
  std::pair<zorv_rt::mpsc::UnboundedSender<SessionEvent>, SessionEventReceiver> events;
  // The sender goes to the forwarders and the RTC task, the receiver to the RTC task alone.
  std::pair<zorv_rt::mpsc::UnboundedSender<RtcEvent>, zorv_rt::mpsc::UnboundedReceiver<RtcEvent>> rtc;
  // Has its own initializer, so connect() can build the struct from the first three members.
  std::pair<DataChannelEventSender, zorv_rt::mpsc::UnboundedReceiver<DataChannelEvent>> dc =
      zorv_rt::mpsc::unbounded_channel<DataChannelEvent>();
  // True when the join request carried the publisher's first offer; start() then marks the
  // negotiation as requested instead of queueing another, provided the join stayed in
  // single-connection mode.
  bool offer_in_join = false;
};

namespace {

std::expected<std::shared_ptr<livekit_ffi::PeerConnection>, std::string> make_peer_connection(
    RtcSession::Impl& s, const livekit_ffi::RtcConfiguration& config, const RtcEventSender& rtc_tx, TransportTarget target) {
  // The forwarder is shared between the session record and the connection's observer, and tags its
  // events with the target so that one RTC task can serve both transports.
  auto forwarder = std::make_shared<PeerForwarder>(rtc_tx, target);
  s.keep(forwarder);
  return s.factory->create_peer_connection(config, std::make_unique<pcf::PeerConnectionObserverWrapper>(forwarder));
}

// The publisher of a single-connection join: its data channels and three audio and three
// video receive-only transceivers.
std::expected<void, std::string> make_early_publisher(RtcSession::Impl& s, const livekit_ffi::RtcConfiguration& config,
                                                      const RtcEventSender& rtc_tx) {
  auto pc = make_peer_connection(s, config, rtc_tx, TransportTarget::Publisher);
  if (!pc) return std::unexpected(pc.error());
  s.publisher = std::make_shared<PeerTransport>(TransportTarget::Publisher, *pc, true);
  // The channels come before the first offer, so that the offer already describes the data
  // section.
  auto channels = create_session_data_channels(**pc, rtc_tx, s);
  if (!channels) return channels;
  livekit_ffi::RtpTransceiverInit recvonly;
  recvonly.direction = static_cast<uint32_t>(webrtc::RtpTransceiverDirection::kRecvOnly);
  for (auto media : {livekit_ffi::MediaType::Audio, livekit_ffi::MediaType::Video})
    for (int i = 0; i < 3; ++i)
      if (auto t = (*pc)->add_transceiver_for_media(media, recvonly); !t) return std::unexpected(t.error());
  return {};
}

}  // namespace

asio::awaitable<std::expected<RtcSession::Connected, EngineError>> RtcSession::connect(std::string url, std::string token,
                                                                                    SessionOptions options) {
  // Set before the configuration is copied and used below, so the early publisher and the
  // connections made after the join both get it.
  options.rtc_config.enable_sctp_snap = true;
  Prepared prep{std::make_shared<Impl>(zorv_rt::mpsc::unbounded_channel<SessionEvent>()),
                zorv_rt::mpsc::unbounded_channel<SessionEvent>(), zorv_rt::mpsc::unbounded_channel<RtcEvent>()};
  // The record's sender must belong to the pair whose receiver is returned in Connected; otherwise
  // the session's events would not reach the caller.
  prep.s->events = prep.events.first;
  prep.s->dc_events = prep.dc.first;
  if (options.factory) {
    prep.s->factory = options.factory;
  } else {
    // The shared runtime, held by the session so that its connections and a restart's new
    // session keep using the same one.
    prep.s->runtime = LkRuntime::instance();
    prep.s->factory = prep.s->runtime->pc_factory();
  }
  prep.s->publisher_open_wait = options.publisher_open_wait;
  prep.s->close_wait = options.close_wait;
  prep.s->rtc_config = options.rtc_config;

  std::optional<lp::SessionDescription> offer;
  if (options.signal_options.single_peer_connection) {
    // Built from the caller's configuration, since the server's ICE servers are not known before
    // the join; start() applies the joined configuration to this connection later.
    auto made = make_early_publisher(*prep.s, options.rtc_config, prep.rtc.first);
    if (!made) co_return std::unexpected(EngineError::rtc(RtcErrorType::Internal, made.error()));
    // May come back empty. The join then goes out without an offer, and start() queues a normal
    // negotiation instead.
    offer = co_await prep.s->publisher->create_initial_offer();
    prep.offer_in_join = offer.has_value();
  }
  // Default arguments built inside a co_await expression trip GCC 12: pass them as locals.
  sc::RegionSettings regions;
  auto joined = co_await sc::join_with_region_fallback(url, token, options.signal_options, offer, regions);
  if (!joined) co_return std::unexpected(EngineError::signal(joined.error()));
  // The text form hides the TURN credentials.
  if (auto log = zorv_rt::logger(kSessionLogTarget); log->should_log(spdlog::level::debug))
    log->debug("received JoinResponse: {}", lp::to_text(joined->join_response));
  // Copied before the join result is moved into start(), because the failure path below still
  // needs the client.
  auto client = joined->client;
  // Covers the wait below, where the connect can be given up while nobody else would close the
  // client.
  UnstartedClient unstarted{client};
  // Without the single-connection join the early publisher keeps no deferred offer.
  if (prep.s->publisher && !client->single_peer_connection()) co_await prep.s->publisher->drop_deferred_local_offer();
  auto built = start(std::move(prep), std::move(*joined), std::move(options));
  // start() is an ordinary function with no wait in it, so the connect cannot be aborted between
  // the join's handover and this line. From here a started session owns the client, or the failure
  // path closes it.
  unstarted.client = nullptr;
  // A connect that fails after the join closes the signal client it opened.
  if (!built) co_await client->close();
  co_return built;
}

std::expected<RtcSession::Connected, EngineError> RtcSession::start(Prepared prep, signal_client::SignalJoin joined,
                                                                    SessionOptions options) {
  auto s = prep.s;
  auto client = joined.client;
  auto join = joined.join_response;
  // Checked before a transport or task is made, so nothing but the client needs closing when it
  // fails.
  if (!join.participant || !join.participant->sid.starts_with("PA_"))
    return std::unexpected(EngineError::internal("Join response missing participant info"));

  // The constructor is private, which rules out make_shared. The object must be in a shared_ptr
  // because resume() calls shared_from_this().
  std::shared_ptr<RtcSession> session(new RtcSession());
  session->sid_ = join.participant->sid;
  session->identity_ = join.participant->identity;
  session->subscriber_primary_ = join.subscriber_primary;
  session->impl_ = s;
  s->client = client;
  // Taken from the client, not from the options: a join asked to use a single connection can end
  // up with two.
  const bool single_pc = client->single_peer_connection();
  s->single_pc = single_pc;
  s->identity = session->identity_;
  s->cryptor = options.cryptor;
  auto config = make_rtc_config(join, options.rtc_config);
  const RtcEventSender& rtc_tx = prep.rtc.first;

  // A publisher exists already when a single connection was asked for, even if the join settled on
  // two. It keeps its channels and just takes the joined configuration.
  if (!s->publisher) {
    auto publisher_pc = make_peer_connection(*s, config, rtc_tx, TransportTarget::Publisher);
    if (!publisher_pc) return std::unexpected(EngineError::rtc(RtcErrorType::Internal, publisher_pc.error()));
    s->publisher = std::make_shared<PeerTransport>(TransportTarget::Publisher, *publisher_pc, single_pc);
    auto channels = create_session_data_channels(**publisher_pc, rtc_tx, *s);
    if (!channels) return std::unexpected(EngineError::rtc(RtcErrorType::Internal, channels.error()));
  } else if (auto applied = s->publisher->peer_connection()->set_configuration(config); !applied) {
    return std::unexpected(EngineError::rtc(RtcErrorType::Internal, applied.error()));
  }
  // In single-connection mode the subscriber stays null, which close(), resume() and
  // wait_pc_connected() test for.
  if (!single_pc) {
    auto subscriber_pc = make_peer_connection(*s, config, rtc_tx, TransportTarget::Subscriber);
    if (!subscriber_pc) return std::unexpected(EngineError::rtc(RtcErrorType::Internal, subscriber_pc.error()));
    s->subscriber = std::make_shared<PeerTransport>(TransportTarget::Subscriber, *subscriber_pc, false);
  }

  // Every publisher offer goes to the server once applied.
  s->publisher->set_on_offer(offer_sender(client));
  NegotiationOptions negotiation_options;
  negotiation_options.fast_publish = join.fast_publish;
  // The offer callback is in place before the negotiation exists, so its first offer already has a
  // way to the server.
  s->negotiation = std::make_shared<PublisherNegotiation>(negotiation_options, publisher_offers(s->publisher));

  auto close_channel = zorv_rt::watch::channel<bool>(false);
  auto& close_rx = close_channel.second;
  // Moves out the sending half only; close_rx refers to the other half and stays valid for the
  // tasks below.
  s->close_tx.emplace(std::move(close_channel.first));
  // Kept in the record so that resume() can give the restarted signal task the same close signal.
  s->close_rx.emplace(close_rx);
  // The data tracks of those already in the room, as a participant update would give them.
  {
    data_track::ParticipantTracks present;
    for (const auto& p : join.other_participants)
      if (p.identity != session->identity_) present.participants.push_back({p.identity, p.sid, p.data_tracks});
    // Queued before the signal task is spawned, so it precedes the events that task sends. It goes
    // out even when nobody else is in the room.
    data_track::RemoteInput input = std::move(present);
    (void)s->events.send(SessionEvent{SessionEvent::RemoteDataTrackInput{std::move(input)}});
  }
  {
    // close() swaps the list out under this mutex, so it cannot take the list while the four tasks
    // are still being added.
    std::lock_guard lock(s->tasks_mutex);
    // The task receives the session itself, which keeps the size limit behind the raw pointer
    // alive.
    s->tasks.push_back(zorv_rt::spawn(
        signal_task(session, s, &session->max_message_size_, std::move(joined.events), close_rx), "signal_task"));
    // The task's name matters: close() looks for "rtc_session_task" to wait for this one first.
    s->tasks.push_back(
        zorv_rt::spawn(rtc_session_task(s, std::move(prep.rtc.second), rtc_tx, close_rx), "rtc_session_task"));
    DataChannelPump::Options pump;
    // Captures the two channels instead of the session record, so the pump holds no reference to
    // the record through its callbacks.
    pump.send = [reliable = s->reliable, lossy = s->lossy](DataPacketKind kind, DataChannelPump::Packets packets,
                                                           DataChannelPump::Sent sent) {
      (kind == DataPacketKind::Reliable ? reliable : lossy)->post_send(std::move(packets), std::move(sent));
    };
    pump.open = [reliable = s->reliable_open, lossy = s->lossy_open](DataPacketKind kind) {
      return (kind == DataPacketKind::Reliable ? reliable : lossy)->load();
    };
    // Refused bytes come back to the pump's task as a buffered-amount event. The sender is weak
    // because a strong one, held by the task that reads the channel, would keep its own input
    // open.
    pump.refused = [weak = s->dc_events->downgrade()](DataPacketKind kind, uint64_t bytes) {
      if (auto tx = weak.upgrade()) (void)tx->send(DataChannelEvent{DataChannelEvent::BufferedAmountChange{bytes, kind}});
    };
    pump.reliable_sent = s->reliable_sent;
    pump.lossy_sent = s->lossy_sent;
    // This and the size limit below are raw pointers into the session record and the session. The
    // task's keep parameter holds the session, and through it the record, for as long as the pump
    // runs.
    pump.reliable_sequence = &s->reliable_sequence;
    pump.max_message_size = &session->max_message_size_;
    s->tasks.push_back(zorv_rt::spawn(
        [](std::shared_ptr<RtcSession> keep, DataChannelPump pump, zorv_rt::mpsc::UnboundedReceiver<DataChannelEvent> rx,
           zorv_rt::watch::Receiver<bool> close) -> asio::awaitable<void> {
          co_await data_channel_task(std::move(pump), std::move(rx), std::move(close));
        }(session, DataChannelPump(std::move(pump)), std::move(prep.dc.second), close_rx),
        "data_channel_task"));
    DataChannelSenderOptions sender_options{s->data_track_channel, close_rx};
    // Stored in the record as well as passed to its task, so frames can be handed to it while
    // run() sends them.
    s->data_track_sender = std::make_shared<DataChannelSender>(std::move(sender_options));
    s->tasks.push_back(zorv_rt::spawn(
        [](std::shared_ptr<DataChannelSender> sender) -> asio::awaitable<void> { co_await sender->run(); }(
            s->data_track_sender),
        "dc_send_task"));
  }
  // The answer to an offer that travelled in the join completes the first negotiation.
  if (prep.offer_in_join && single_pc) s->negotiation->mark_requested();
  else if (single_pc || join.fast_publish || !join.subscriber_primary) s->negotiation->queue_negotiation();
  // With two connections, a primary subscriber and no fast publish, no negotiation has been asked
  // for at this point; wait_pc_connected() then does not wait for the publisher. The join response
  // is moved last, after its fields have been read.
  return Connected{session, std::move(join), std::move(prep.events.second)};
}

}  // namespace livekit::rtc_engine
