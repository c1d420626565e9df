#include "rtc_engine/rtc_session.h"

#include <cctype>
#include <charconv>
#include <deque>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "client/join.h"
#include "livekit_ffi/data_channel.h"
#include "livekit_ffi/rtp_objects.h"
#include "protocol/codec.h"
#include "rtc_engine/bridge_ops.h"
#include "rtc_engine/data_channel_sender.h"
#include "rtc_engine/data_channel_task.h"
#include "rtc_engine/data_track_io.h"
#include "rtc_engine/lk_runtime.h"
#include "rtc_engine/response_waiters.h"
#include "webrtc_bridge/data_channel.h"
#include "webrtc_bridge/peer_connection_factory.h"
#include "zorv_rt/check.h"
#include "utils/handler_watchdog.h"
#include "zorv_rt/debug_fmt.h"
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
  struct ConnectionChange {
    livekit_ffi::PeerConnectionState state;
    TransportTarget target;
  };
  struct DataChannel {
    std::shared_ptr<livekit_ffi::DataChannel> channel;
    TransportTarget target;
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
  std::variant<IceCandidate, ConnectionChange, DataChannel, Data, ChannelState, Track> event;
};
using RtcEventSender = zorv_rt::mpsc::UnboundedSender<RtcEvent>;

std::string_view target_name(TransportTarget t) { return t == TransportTarget::Publisher ? "Publisher" : "Subscriber"; }

std::string_view state_name(livekit_ffi::PeerConnectionState s) {
  using S = livekit_ffi::PeerConnectionState;
  switch (s) {
    case S::New: return "New";
    case S::Connecting: return "Connecting";
    case S::Connected: return "Connected";
    case S::Disconnected: return "Disconnected";
    case S::Failed: return "Failed";
    case S::Closed: return "Closed";
  }
  return "Unknown";
}

struct PeerForwarder final : pcf::PeerConnectionObserver {
  PeerForwarder(RtcEventSender tx, TransportTarget target) : tx(std::move(tx)), target(target) {}
  RtcEventSender tx;
  TransportTarget target;
  void on_ice_candidate(std::shared_ptr<livekit_ffi::IceCandidate> c) override {
    (void)tx.send(RtcEvent{RtcEvent::IceCandidate{target, c->sdp_mid(), c->sdp_mline_index(), c->candidate()}});
  }
  void on_connection_change(livekit_ffi::PeerConnectionState state) override {
    (void)tx.send(RtcEvent{RtcEvent::ConnectionChange{state, target}});
  }
  void on_data_channel(std::shared_ptr<livekit_ffi::DataChannel> channel) override {
    (void)tx.send(RtcEvent{RtcEvent::DataChannel{std::move(channel), target}});
  }
  void on_track(std::shared_ptr<livekit_ffi::RtpTransceiver> transceiver) override {
    (void)tx.send(RtcEvent{RtcEvent::Track{std::move(transceiver)}});
  }
  void on_ice_candidate_error(std::string address, int32_t port, std::string url, int32_t error_code,
                              std::string error_text) override {
    zorv_rt::logger("livekit::rtc_engine::rtc_events")
        ->debug("IceCandidateError {{ address: {}, port: {}, url: {}, error_code: {}, error_text: {} }}",
                zorv_rt::debug_str(address), port, zorv_rt::debug_str(url), error_code, zorv_rt::debug_str(error_text));
  }
};

struct ChannelForwarder final : dcf::DataChannelObserver {
  ChannelForwarder(RtcEventSender tx, DataPacketKind kind, std::optional<DataChannelEventSender> pacing)
      : tx(std::move(tx)), kind(kind), pacing(std::move(pacing)) {}
  RtcEventSender tx;
  DataPacketKind kind;
  // For the session's own channels: what the channel passed on paces publishing. It goes
  // straight to the data channel task (a report per message sent must stay cheap).
  std::optional<DataChannelEventSender> pacing;
  void on_message(std::span<const uint8_t> data, bool binary) override {
    (void)tx.send(RtcEvent{RtcEvent::Data{std::vector<uint8_t>(data.begin(), data.end()), binary, kind}});
  }
  void on_state_change(livekit_ffi::DataState state) override {
    if (open) *open = state == livekit_ffi::DataState::Open;
    (void)tx.send(RtcEvent{RtcEvent::ChannelState{}});
  }
  // For the session's own channels: whether it is open, kept here so that publishing need not
  // ask the library (a blocking call on its signaling thread) for every packet.
  std::shared_ptr<std::atomic<bool>> open;
  void on_buffered_amount_change(uint64_t sent) override {
    if (pacing && !pacing->send(DataChannelEvent{DataChannelEvent::BufferedAmountChange{sent, kind}}))
      zorv_rt::logger(kTarget)->error("failed to send dc_event buffer_amount_change: channel closed");
  }
};

// Messages on a "_data_track" channel go to the remote data-track manager as they are. Runs on
// the library's signaling thread: copies and hands on, nothing more.
struct DataTrackForwarder final : dcf::DataChannelObserver {
  explicit DataTrackForwarder(zorv_rt::mpsc::WeakUnboundedSender<SessionEvent> tx) : tx(std::move(tx)) {}
  zorv_rt::mpsc::WeakUnboundedSender<SessionEvent> tx;
  void on_message(std::span<const uint8_t> data, bool binary) override {
    if (!binary) {
      zorv_rt::logger(kTarget)->error("Received non-binary message");
      return;
    }
    std::vector<uint8_t> bytes(data.begin(), data.end());
    auto strong = tx.upgrade();
    if (!strong) return;
    data_track::RemoteInput input = data_track::PacketReceived{std::move(bytes)};
    (void)strong->send(SessionEvent{SessionEvent::RemoteDataTrackInput{std::move(input)}});
  }
};


lp::SignalRequest trickle_request(const RtcEvent::IceCandidate& c) {
  // Compact, keys in this order: what the server and other clients expect of the JSON form.
  std::string init = "{\"sdpMid\":" + nlohmann::json(c.mid).dump() + ",\"sdpMLineIndex\":" + std::to_string(c.index) +
                     ",\"candidate\":" + nlohmann::json(c.line).dump() + "}";
  lp::TrickleRequest t;
  t.candidate_init = std::move(init);
  t.target = c.target == TransportTarget::Publisher ? lp::SignalTarget::Publisher : lp::SignalTarget::Subscriber;
  lp::SignalRequest r;
  r.message = lp::SignalRequest::Trickle{std::move(t)};
  return r;
}

}  // namespace

std::optional<IceCandidateJson> read_ice_candidate_json(std::string_view text) {
  // Keys given twice are refused: the parser's callback counts the top-level keys.
  std::map<std::string, int> seen;
  bool twice = false;
  nlohmann::json::parser_callback_t count = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string())
      if (++seen[parsed.get<std::string>()] > 1) twice = true;
    return true;
  };
  auto json = nlohmann::json::parse(text.begin(), text.end(), count, false);
  if (json.is_discarded() || twice) return std::nullopt;
  const nlohmann::json *mid = nullptr, *index = nullptr, *line = nullptr;
  if (json.is_object()) {
    auto find = [&](const char* key) -> const nlohmann::json* {
      auto it = json.find(key);
      return it == json.end() ? nullptr : &*it;
    };
    mid = find("sdpMid");
    index = find("sdpMLineIndex");
    line = find("candidate");
  } else if (json.is_array() && json.size() == 3) {
    mid = &json[0];
    index = &json[1];
    line = &json[2];
  }
  if (!mid || !index || !line || !mid->is_string() || !line->is_string() || !index->is_number_integer())
    return std::nullopt;
  if (index->is_number_unsigned() ? index->get<uint64_t>() > uint64_t(INT32_MAX)
                                  : (index->get<int64_t>() < INT32_MIN || index->get<int64_t>() > INT32_MAX))
    return std::nullopt;
  return IceCandidateJson{mid->get<std::string>(), static_cast<int32_t>(index->get<int64_t>()), line->get<std::string>()};
}

uint64_t negotiated_max_message_size(std::string_view sdp) {
  constexpr std::string_view kKey = "a=max-message-size:";
  constexpr uint64_t kCap = 64000;
  auto trim = [](std::string_view v) {
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    return v;
  };
  while (!sdp.empty()) {
    auto eol = sdp.find('\n');
    auto line = trim(sdp.substr(0, eol));
    sdp = eol == std::string_view::npos ? std::string_view() : sdp.substr(eol + 1);
    if (!line.starts_with(kKey)) continue;
    auto rest = trim(line.substr(kKey.size()));
    if (rest.starts_with('+')) rest.remove_prefix(1);
    if (rest.empty()) return kCap;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec != std::errc() || end != rest.data() + rest.size()) return kCap;
    return std::min(value, kCap);
  }
  return kCap;
}

namespace {
constexpr int32_t kIceTransportRelay = 1;  // livekit_ffi::RtcConfiguration::ice_transport_type

livekit_ffi::RtcConfiguration with_server_settings(livekit_ffi::RtcConfiguration config,
                                                   const std::vector<lp::IceServer>& servers,
                                                   const std::optional<lp::ClientConfiguration>& client) {
  if (config.ice_servers.empty())
    for (const auto& s : servers) config.ice_servers.push_back({s.urls, s.username, s.credential});
  if (client && client->force_relay == lp::ClientConfigSetting::Enabled) config.ice_transport_type = kIceTransportRelay;
  return config;
}
}  // namespace

livekit_ffi::RtcConfiguration make_rtc_config(const lp::JoinResponse& join, livekit_ffi::RtcConfiguration config) {
  return with_server_settings(std::move(config), join.ice_servers, join.client_configuration);
}

livekit_ffi::RtcConfiguration make_rtc_config(const lp::ReconnectResponse& response,
                                              livekit_ffi::RtcConfiguration config) {
  return with_server_settings(std::move(config), response.ice_servers, response.client_configuration);
}

struct RtcSession::Impl {
  // The configuration the session was connected with, before the server's settings: a resume
  // applies the resume's settings to a copy.
  livekit_ffi::RtcConfiguration rtc_config;
  std::shared_ptr<sc::SignalClient> client;
  std::shared_ptr<LkRuntime> runtime;
  std::shared_ptr<livekit_ffi::PeerConnectionFactory> factory;
  std::shared_ptr<PeerTransport> publisher;
  std::shared_ptr<PeerTransport> subscriber;
  bool single_pc = false;
  std::string identity;
  std::shared_ptr<livekit_ffi::DataChannel> reliable, lossy, data_track;
  // The "_data_track" channel's sender: at most one frame waits, a newer one displaces it.
  std::shared_ptr<SendChannel> data_track_channel;
  std::shared_ptr<std::atomic<bool>> reliable_open = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> lossy_open = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<DataChannelSender> data_track_sender;
  // The server's channels, kept while the session lives; each slot holds the latest.
  std::mutex remote_mutex;
  std::shared_ptr<livekit_ffi::DataChannel> remote_reliable, remote_lossy, remote_data_track;
  std::mutex observers_mutex;
  std::vector<std::shared_ptr<void>> observers;
  std::shared_ptr<PublisherNegotiation> negotiation;
  std::shared_ptr<DataPacketCryptor> cryptor;
  ReliableSequences sequences;
  std::atomic<uint32_t> reliable_sequence{1};
  std::optional<DataChannelEventSender> dc_events;
  zorv_rt::mpsc::UnboundedSender<SessionEvent> events;
  std::optional<zorv_rt::watch::Sender<bool>> close_tx;
  std::optional<zorv_rt::watch::Receiver<bool>> close_rx;
  std::mutex tasks_mutex;
  std::vector<zorv_rt::JoinHandle<void>> tasks;
  zorv_rt::Notify channel_state;
  std::atomic<bool> closed{false};
  std::atomic<bool> disconnect_reported{false};
  zorv_rt::Duration publisher_open_wait;
  // Identities seen in participant updates while a reconnection collects them.
  std::mutex seen_mutex;
  std::optional<std::set<std::string>> seen_identities;
  // Single-connection mode: the track id of each media section, from the server's answers.
  std::mutex mid_mutex;
  std::map<std::string, std::string> mid_track_ids;
  // Remote tracks already announced, by (mid, stream id).
  std::mutex synthesized_mutex;
  std::set<std::pair<std::string, std::string>> synthesized_media_tracks;
  // Peer connection state changes, counted for the wait for a connection.
  std::atomic<uint32_t> publisher_connected_changes{0}, publisher_other_changes{0};
  std::atomic<uint32_t> subscriber_connected_changes{0}, subscriber_other_changes{0};
  zorv_rt::Notify pc_state_notify;

  explicit Impl(std::pair<zorv_rt::mpsc::UnboundedSender<SessionEvent>, SessionEventReceiver> placeholder)
      : events(std::move(placeholder.first)) {}

  void keep(std::shared_ptr<void> observer) {
    std::lock_guard lock(observers_mutex);
    observers.push_back(std::move(observer));
  }

  void emit(SessionEvent event) { (void)events.send(std::move(event)); }

  // Requests waiting for the server's answer, by request id.
  ResponseWaiters<lp::RequestResponse> pending_requests;
  ResponseWaiters<lp::StoreDataBlobResponse> blob_store_waiters;
  ResponseWaiters<lp::GetDataBlobResponse> blob_get_waiters;

  // Tells the engine this session is broken. A Disconnect means the server already let us go:
  // the close that follows sends no leave of its own.
  void report_disconnect(std::string source, DisconnectReason reason, ReconnectReason reconnect_reason,
                         LeaveAction action, bool retry_now) {
    if (action == LeaveAction::Disconnect) disconnect_reported = true;
    emit(SessionEvent{SessionEvent::Close{std::move(source), reason, reconnect_reason, action, retry_now}});
  }
};

RtcSession::~RtcSession() = default;

namespace {

// Single-connection mode: remote tracks arrive on the publisher connection, announced here
// after every answer, once per (mid, stream id) while they stay.
void synthesize_media_tracks(RtcSession::Impl& s) {
  struct Found {
    std::shared_ptr<livekit_ffi::MediaStreamTrack> track;
    std::vector<std::string> stream_ids;
    std::shared_ptr<livekit_ffi::RtpTransceiver> transceiver;
  };
  std::map<std::pair<std::string, std::string>, Found> fresh;
  for (auto& transceiver : s.publisher->peer_connection()->get_transceivers()) {
    auto mid = transceiver->mid();
    if (mid.empty()) continue;
    auto receiver = transceiver->receiver();
    if (!receiver) continue;
    auto track = receiver->track();
    if (!track) continue;
    auto ids = receiver->stream_ids();
    for (auto& id : ids) fresh.try_emplace({mid, id}, Found{track, ids, transceiver});
  }
  std::lock_guard lock(s.synthesized_mutex);
  std::erase_if(s.synthesized_media_tracks, [&](const auto& key) { return !fresh.contains(key); });
  for (auto& [key, found] : fresh) {
    if (!s.synthesized_media_tracks.insert(key).second) continue;
    zorv_rt::logger(kTarget)->debug("blink-diff: synthesizing MediaTrack for mid={}, stream_id={}", key.first, key.second);
    std::vector<std::string> ids{key.second};
    s.emit(SessionEvent{SessionEvent::MediaTrack{found.track, std::move(ids), found.transceiver}});
  }
}

void emit_local_data_track_input(RtcSession::Impl& s, data_track::LocalInput input) {
  s.emit(SessionEvent{SessionEvent::LocalDataTrackInput{std::move(input)}});
}

std::expected<uint16_t, std::string> data_track_handle(uint32_t handle) {
  if (handle < 1 || handle > 65535) return std::unexpected("invalid data track handle " + std::to_string(handle));
  return static_cast<uint16_t>(handle);
}

// The data-track answers (handed on to the managers), answers to waiting requests, and the
// messages the session takes no action on.
EngineResult handle_other_signal_message(RtcSession::Impl& s, lp::SignalResponse::Message& m) {
  using R = lp::SignalResponse;
  if (auto* published = std::get_if<R::PublishDataTrackResponse>(&m)) {
    if (!published->value.info) return std::unexpected(EngineError::internal("Missing info"));
    emit_local_data_track_input(s, data_track::Published{std::move(*published->value.info)});
  } else if (auto* unpublished = std::get_if<R::UnpublishDataTrackResponse>(&m)) {
    if (!unpublished->value.info) return std::unexpected(EngineError::internal("Missing info"));
    auto handle = data_track_handle(unpublished->value.info->pub_handle);
    if (!handle) return std::unexpected(EngineError::internal(handle.error()));
    emit_local_data_track_input(s, data_track::Unpublished{*handle});
  } else if (auto* handles = std::get_if<R::DataTrackSubscriberHandles>(&m)) {
    data_track::SubscriberHandles table;
    for (auto& [raw, track] : handles->value.sub_handles) {
      auto handle = data_track_handle(raw);
      if (!handle) return std::unexpected(EngineError::internal(handle.error()));
      table.handles.emplace(*handle, std::move(track));
    }
    data_track::RemoteInput input = std::move(table);
    s.emit(SessionEvent{SessionEvent::RemoteDataTrackInput{std::move(input)}});
  } else if (auto* response = std::get_if<R::RequestResponse>(&m)) {
    auto& r = response->value;
    auto* publish = r.request ? std::get_if<lp::RequestResponse::PublishDataTrack>(&*r.request) : nullptr;
    if (publish && publish->value.pub_handle >= 1 && publish->value.pub_handle <= 65535) {
      using Why = data_track::PublishRefused::Why;
      auto reason = static_cast<int32_t>(r.reason);
      Why why = reason == 2 ? Why::NotAllowed : reason == 8 ? Why::InvalidName : reason == 10 ? Why::DuplicateName : Why::Internal;
      emit_local_data_track_input(
          s, data_track::PublishRefused{static_cast<uint16_t>(publish->value.pub_handle), why, r.message});
    } else {
      s.pending_requests.complete(r.request_id, r);
    }
  } else if (auto* stored = std::get_if<R::StoreDataBlobResponse>(&m)) {
    s.blob_store_waiters.complete(stored->value.request_id, stored->value);
  } else if (auto* blob = std::get_if<R::GetDataBlobResponse>(&m)) {
    s.blob_get_waiters.complete(blob->value.request_id, blob->value);
  }
  return EngineResult{};
}

asio::awaitable<EngineResult> apply_answer(std::shared_ptr<RtcSession::Impl> s, std::atomic<uint64_t>& max_size,
                                           lp::SessionDescription answer) {
  auto log = zorv_rt::logger(kTarget);
  log->debug("received publisher answer: {}", lp::to_text(answer));
  if (s->single_pc && !answer.mid_to_track_id.empty()) {
    std::lock_guard lock(s->mid_mutex);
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
  if (s->single_pc) synthesize_media_tracks(*s);
  s->negotiation->answer_applied();
  co_return EngineResult{};
}

asio::awaitable<EngineResult> answer_offer(std::shared_ptr<RtcSession::Impl> s, lp::SessionDescription offer) {
  auto log = zorv_rt::logger(kTarget);
  if (s->single_pc || !s->subscriber) {
    log->warn("received unexpected offer in single PC mode, ignoring");
    co_return EngineResult{};
  }
  log->debug("received subscriber offer: {}", lp::to_text(offer));
  auto desc = livekit_ffi::create_session_description(livekit_ffi::SdpType::Offer, offer.sdp);
  if (!desc) co_return std::unexpected(EngineError::internal("invalid offer: " + redacted_sdp_error(desc.error())));
  auto applied = co_await s->subscriber->set_remote_description(std::move(*desc));
  if (!applied) co_return std::unexpected(applied.error());
  const livekit_ffi::RtcOfferAnswerOptions answer_options{};
  auto made = co_await bridge_ops::create_answer(s->subscriber->peer_connection(), answer_options);
  if (!made) co_return std::unexpected(EngineError::rtc(made.error()));
  lp::SessionDescription d;
  d.type = "answer";
  d.sdp = (*made)->stringify();
  auto set = co_await bridge_ops::set_local_description(s->subscriber->peer_connection(), std::move(*made));
  if (!set.ok()) co_return std::unexpected(EngineError::rtc(set));
  lp::SignalRequest r;
  r.message = lp::SignalRequest::Answer{std::move(d)};
  co_await s->client->send(std::move(r));
  co_return EngineResult{};
}

asio::awaitable<EngineResult> add_trickle(std::shared_ptr<RtcSession::Impl> s, const lp::TrickleRequest& trickle) {
  auto init = read_ice_candidate_json(trickle.candidate_init);
  if (!init) co_return std::unexpected(EngineError::internal("unreadable trickled candidate"));
  auto candidate = livekit_ffi::create_ice_candidate(init->sdp_mid, init->sdp_mline_index, init->candidate);
  if (!candidate) co_return std::unexpected(EngineError::internal("unreadable trickled candidate: " + candidate.error()));
  const bool subscriber = static_cast<int32_t>(trickle.target) == 1;
  zorv_rt::logger(kTarget)->debug("remote ice_candidate {} {}", zorv_rt::debug_str(init->candidate),
                                  subscriber ? "Subscriber" : "Publisher");
  auto& transport = subscriber && !s->single_pc && s->subscriber ? s->subscriber : s->publisher;
  co_return co_await transport->add_ice_candidate(*candidate);
}

std::string codecs_text(const std::vector<lp::SubscribedCodec>& codecs) {
  std::string out = "[";
  for (size_t i = 0; i < codecs.size(); ++i) out += (i ? ", " : "") + lp::to_text(codecs[i]);
  return out + "]";
}

DisconnectReason disconnect_reason_of(lp::DisconnectReason r) {
  auto v = static_cast<int32_t>(r);
  return v >= 0 && v <= 16 ? static_cast<DisconnectReason>(v) : DisconnectReason::UnknownReason;
}

LeaveAction leave_action_of(lp::LeaveRequest::Action a) {
  auto v = static_cast<int32_t>(a);
  return v == 1 ? LeaveAction::Resume : v == 2 ? LeaveAction::Reconnect : LeaveAction::Disconnect;
}

asio::awaitable<EngineResult> handle_signal_message(std::shared_ptr<RtcSession::Impl> s, RtcSession& session,
                                                    std::atomic<uint64_t>& max_size, lp::SignalResponse::Message m) {
  auto log = zorv_rt::logger(kTarget);
  using R = lp::SignalResponse;
  if (auto* answer = std::get_if<R::Answer>(&m)) co_return co_await apply_answer(s, max_size, std::move(answer->value));
  if (auto* offer = std::get_if<R::Offer>(&m)) co_return co_await answer_offer(s, std::move(offer->value));
  if (auto* trickle = std::get_if<R::Trickle>(&m)) co_return co_await add_trickle(s, trickle->value);
  if (auto* update = std::get_if<R::Update>(&m)) {
    data_track::ParticipantTracks tracks;
    for (auto& p : update->value.participants)
      if (p.identity != s->identity) tracks.participants.push_back({p.identity, p.sid, p.data_tracks});
    data_track::RemoteInput input = std::move(tracks);
    s->emit(SessionEvent{SessionEvent::RemoteDataTrackInput{std::move(input)}});
    {
      std::lock_guard lock(s->seen_mutex);
      if (s->seen_identities)
        for (auto& p : update->value.participants) s->seen_identities->insert(p.identity);
    }
    s->emit(SessionEvent{SessionEvent::ParticipantUpdate{std::move(update->value.participants)}});
  } else if (auto* published = std::get_if<R::TrackPublished>(&m)) {
    session.pending_tracks().deliver(published->value);
  } else if (auto* leave = std::get_if<R::Leave>(&m)) {
    log->debug("received leave request: {}", lp::to_text(leave->value));
    s->report_disconnect("server request to leave", disconnect_reason_of(leave->value.reason), ReconnectReason::RrUnknown,
                         leave_action_of(leave->value.action), true);
  } else if (auto* mute = std::get_if<R::Mute>(&m)) {
    s->emit(SessionEvent{SessionEvent::TrackMuted{mute->value.sid, mute->value.muted}});
  } else if (auto* speakers = std::get_if<R::SpeakersChanged>(&m)) {
    s->emit(SessionEvent{SessionEvent::SpeakersChanged{std::move(speakers->value.speakers)}});
  } else if (auto* room = std::get_if<R::RoomUpdate>(&m)) {
    if (!room->value.room) co_return std::unexpected(EngineError::internal("room update without a room"));
    s->emit(SessionEvent{SessionEvent::RoomUpdate{std::move(*room->value.room)}});
  } else if (auto* quality = std::get_if<R::ConnectionQuality>(&m)) {
    s->emit(SessionEvent{SessionEvent::ConnectionQuality{std::move(quality->value.updates)}});
  } else if (auto* subscribed = std::get_if<R::SubscribedQualityUpdate>(&m)) {
    log->debug("received subscribed quality update for track {}: {}", subscribed->value.track_sid,
               codecs_text(subscribed->value.subscribed_codecs));
    s->emit(SessionEvent{SessionEvent::SubscribedQualityUpdate{std::move(subscribed->value)}});
  } else if (auto* refresh = std::get_if<R::RefreshToken>(&m)) {
    s->emit(SessionEvent{SessionEvent::RefreshToken{s->client->server_url(), std::move(refresh->value)}});
  } else if (auto* subscribed_track = std::get_if<R::TrackSubscribed>(&m)) {
    s->emit(SessionEvent{SessionEvent::LocalTrackSubscribed{std::move(subscribed_track->value.track_sid)}});
  } else if (auto* moved = std::get_if<R::RoomMoved>(&m)) {
    s->emit(SessionEvent{SessionEvent::RoomMoved{std::move(moved->value)}});
  } else if (auto* sections = std::get_if<R::MediaSectionsRequirement>(&m)) {
    if (!s->single_pc) co_return EngineResult{};
    const auto audios = sections->value.num_audios, videos = sections->value.num_videos;
    log->debug("MediaSectionsRequirement: adding {} audio and {} video recvonly transceivers", audios, videos);
    livekit_ffi::RtpTransceiverInit recvonly;
    recvonly.direction = 2;  // receive only
    auto pc = s->publisher->peer_connection();
    for (auto [media, count] : {std::pair{livekit_ffi::MediaType::Audio, audios}, std::pair{livekit_ffi::MediaType::Video, videos}})
      for (uint32_t i = 0; i < count; ++i)
        if (auto t = pc->add_transceiver_for_media(media, recvonly); !t)
          co_return std::unexpected(EngineError::rtc(RtcErrorType::Internal, t.error()));
    s->negotiation->queue_negotiation();
  } else {
    co_return handle_other_signal_message(*s, m);
  }
  co_return EngineResult{};
}

// A failed server-message handler is a broken invariant; a failed library-callback handler stops
// only the session's RTC loop.
constexpr utils::HandlerWatchdog kSignalWatchdog{std::chrono::seconds(10), utils::HandlerFailure::EndProcess,
                                                 "signal_event taking too much time: ", "signal event handler panicked"};
constexpr utils::HandlerWatchdog kRtcWatchdog{std::chrono::seconds(10), utils::HandlerFailure::StopLoop,
                                              "rtc_event is taking too much time: ", "rtc event handler panicked"};

// Messages are handled one at a time, in order, each in a task of its own so a slow one is
// reported after 10 s (and still waited for: a handler is never cancelled).
asio::awaitable<void> signal_task(std::shared_ptr<RtcSession> session, std::shared_ptr<RtcSession::Impl> s,
                                  std::atomic<uint64_t>* max_size, sc::SignalEventReceiver events,
                                  zorv_rt::watch::Receiver<bool> close) {
  auto log = zorv_rt::logger(kTarget);
  bool events_open = true;
  for (;;) {
    auto ready = co_await zorv_rt::select(zorv_rt::when(events_open, events), close);
    if (ready.index() == 1) break;
    auto& event = std::get<0>(ready);
    if (!event) {
      events_open = false;
      continue;
    }
    if (auto* message = std::get_if<sc::SignalEvent::Message>(&event->event)) {
      if (!message->message) continue;
      auto text = lp::to_text(*message->message);
      auto handler = zorv_rt::spawn(
          [](std::shared_ptr<RtcSession> session, std::shared_ptr<RtcSession::Impl> s, std::atomic<uint64_t>* max_size,
             lp::SignalResponse::Message m) -> asio::awaitable<void> {
            auto handled = co_await handle_signal_message(s, *session, *max_size, std::move(m));
            if (!handled) zorv_rt::logger(kTarget)->error("failed to handle signal: {}", handled.error().debug());
          }(session, s, max_size, std::move(*message->message)),
          "signal event handler");
      (void)co_await utils::await_handler(std::move(handler), kSignalWatchdog, std::move(text), log);
    } else if (!s->closed) {
      auto& reason = std::get<sc::SignalEvent::Close>(event->event).reason;
      s->report_disconnect("signal client closed: " + zorv_rt::debug_str(reason), DisconnectReason::UnknownReason,
                           ReconnectReason::RrSignalDisconnected, LeaveAction::Resume, false);
    }
  }
  log->debug("closing signal_task");
}

EngineResult handle_incoming_data(RtcSession::Impl& s, RtcEvent::Data data) {
  auto received = receive_data_packet(data.bytes, data.binary, data.kind, s.sequences);
  if (!received) return std::unexpected(received.error());
  if (!*received) return EngineResult{};
  auto& packet = **received;
  auto out = data_packet_event(packet.kind, std::move(packet.sender_sid), packet.sender_identity, std::move(packet.value),
                               EncryptionType::None, s.cryptor.get());
  if (out && !s.events.send(std::move(*out)))
    zorv_rt::logger(kTarget)->error("failed to emit incoming data packet: channel closed");
  return EngineResult{};
}

asio::awaitable<EngineResult> handle_rtc_event(std::shared_ptr<RtcSession::Impl> s, const RtcEventSender& rtc_tx,
                                               RtcEvent event) {
  auto log = zorv_rt::logger(kTarget);
  if (auto* c = std::get_if<RtcEvent::IceCandidate>(&event.event)) {
    log->debug("local ice_candidate {} {}", zorv_rt::debug_str(c->line), target_name(c->target));
    co_await s->client->send(trickle_request(*c));
  } else if (auto* change = std::get_if<RtcEvent::ConnectionChange>(&event.event)) {
    using S = livekit_ffi::PeerConnectionState;
    log->debug("connection change, {} {}", state_name(change->state), target_name(change->target));
    const bool connected = change->state == S::Connected;
    if (change->target == TransportTarget::Publisher)
      ++(connected ? s->publisher_connected_changes : s->publisher_other_changes);
    else if (s->subscriber)
      ++(connected ? s->subscriber_connected_changes : s->subscriber_other_changes);
    s->pc_state_notify.notify_waiters();
    if (change->state == S::Failed) {
      log->error("{} pc state failed", target_name(change->target));
      s->report_disconnect("pc_state failed", DisconnectReason::UnknownReason,
                           change->target == TransportTarget::Publisher ? ReconnectReason::RrPublisherFailed
                                                                        : ReconnectReason::RrSubscriberFailed,
                           LeaveAction::Resume, false);
    }
  } else if (auto* dc = std::get_if<RtcEvent::DataChannel>(&event.event)) {
    // The server's channels come on the subscriber (on the publisher in single-connection mode).
    const auto expected = s->single_pc ? TransportTarget::Publisher : TransportTarget::Subscriber;
    if (dc->target != expected) co_return EngineResult{};
    auto label = dc->channel->label();
    if (label == "_reliable" || label == "_lossy") {
      auto forwarder = std::make_shared<ChannelForwarder>(
          rtc_tx, label == "_reliable" ? DataPacketKind::Reliable : DataPacketKind::Lossy, std::nullopt);
      dc->channel->register_observer(std::make_unique<dcf::DataChannelObserverWrapper>(forwarder));
      s->keep(forwarder);
      std::lock_guard lock(s->remote_mutex);
      (label == "_reliable" ? s->remote_reliable : s->remote_lossy) = dc->channel;
    } else if (label == "_data_track") {
      auto forwarder = std::make_shared<DataTrackForwarder>(s->events.downgrade());
      dc->channel->register_observer(std::make_unique<dcf::DataChannelObserverWrapper>(forwarder));
      s->keep(forwarder);
      std::lock_guard lock(s->remote_mutex);
      s->remote_data_track = dc->channel;
    }
  } else if (auto* data = std::get_if<RtcEvent::Data>(&event.event)) {
    co_return handle_incoming_data(*s, std::move(*data));
  } else if (auto* track = std::get_if<RtcEvent::Track>(&event.event)) {
    auto receiver = track->transceiver->receiver();
    if (!receiver) co_return EngineResult{};
    auto ids = receiver->stream_ids();
    if (ids.empty()) co_return EngineResult{};
    auto media = receiver->track();
    if (!media) co_return EngineResult{};
    if (auto mid = track->transceiver->mid(); !mid.empty()) {
      std::lock_guard lock(s->synthesized_mutex);
      if (!s->synthesized_media_tracks.insert({mid, ids.front()}).second) co_return EngineResult{};
    }
    std::vector<std::string> first{ids.front()};
    s->emit(SessionEvent{SessionEvent::MediaTrack{std::move(media), std::move(first), track->transceiver}});
  } else {
    s->channel_state.notify_waiters();
  }
  co_return EngineResult{};
}

// The library's callbacks, one at a time and in order, each in a task of its own under the
// same 10 s watchdog as the signal task.
asio::awaitable<void> rtc_session_task(std::shared_ptr<RtcSession::Impl> s, zorv_rt::mpsc::UnboundedReceiver<RtcEvent> rtc,
                                       RtcEventSender rtc_tx, zorv_rt::watch::Receiver<bool> close) {
  auto log = zorv_rt::logger(kTarget);
  bool events_open = true;
  for (;;) {
    auto ready = co_await zorv_rt::select(zorv_rt::when(events_open, rtc), close);
    if (ready.index() == 1) break;
    auto& event = std::get<0>(ready);
    if (!event) {
      events_open = false;
      continue;
    }
    // Channel state changes only wake publishers waiting for an open channel, and incoming
    // packets never wait: both are handled here, without a task each.
    if (std::holds_alternative<RtcEvent::ChannelState>(event->event)) {
      s->channel_state.notify_waiters();
      continue;
    }
    if (auto* data = std::get_if<RtcEvent::Data>(&event->event)) {
      if (auto handled = handle_incoming_data(*s, std::move(*data)); !handled)
        log->error("failed to handle rtc event: {}", handled.error().debug());
      continue;
    }
    const size_t kind = event->event.index();
    auto handler = zorv_rt::spawn(
        [](std::shared_ptr<RtcSession::Impl> s, RtcEventSender tx, RtcEvent e) -> asio::awaitable<void> {
          auto handled = co_await handle_rtc_event(s, tx, std::move(e));
          if (!handled) zorv_rt::logger(kTarget)->error("failed to handle rtc event: {}", handled.error().debug());
        }(s, rtc_tx, std::move(*event)),
        "rtc event handler");
    auto name = fmt::format("RtcEvent #{}", kind);
    if (!co_await utils::await_handler(std::move(handler), kRtcWatchdog, std::move(name), log)) break;
  }
  log->debug("rtc_session_task closed");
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
    auto forwarder = std::make_shared<ChannelForwarder>(rtc_tx, kind, s.dc_events);
    forwarder->open = kind == DataPacketKind::Reliable ? s.reliable_open : s.lossy_open;
    channel->register_observer(std::make_unique<dcf::DataChannelObserverWrapper>(forwarder));
    s.keep(forwarder);
  };
  forward(s.reliable, DataPacketKind::Reliable);
  forward(s.lossy, DataPacketKind::Lossy);
  auto data_track_forwarder = std::make_shared<DataTrackForwarder>(s.events.downgrade());
  s.data_track_channel = bridge_send_channel(
      s.data_track, [data_track_forwarder](std::span<const uint8_t> data, bool binary) {
        data_track_forwarder->on_message(data, binary);
      });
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
  std::pair<DataChannelEventSender, zorv_rt::mpsc::UnboundedReceiver<DataChannelEvent>> dc =
      zorv_rt::mpsc::unbounded_channel<DataChannelEvent>();
  bool offer_in_join = false;
};

namespace {

std::expected<std::shared_ptr<livekit_ffi::PeerConnection>, std::string> make_peer_connection(
    RtcSession::Impl& s, const livekit_ffi::RtcConfiguration& config, const RtcEventSender& rtc_tx, TransportTarget target) {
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
  prep.s->rtc_config = options.rtc_config;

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
  session->subscriber_primary_ = join.subscriber_primary;
  session->impl_ = s;
  s->client = client;
  const bool single_pc = client->single_peer_connection();
  s->single_pc = single_pc;
  s->identity = session->identity_;
  s->cryptor = options.cryptor;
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
  // The data tracks of those already in the room, as a participant update would give them.
  {
    data_track::ParticipantTracks present;
    for (const auto& p : join.other_participants)
      if (p.identity != session->identity_) present.participants.push_back({p.identity, p.sid, p.data_tracks});
    data_track::RemoteInput input = std::move(present);
    (void)s->events.send(SessionEvent{SessionEvent::RemoteDataTrackInput{std::move(input)}});
  }
  {
    std::lock_guard lock(s->tasks_mutex);
    s->tasks.push_back(zorv_rt::spawn(
        signal_task(session, s, &session->max_message_size_, std::move(joined.events), close_rx), "signal_task"));
    s->tasks.push_back(
        zorv_rt::spawn(rtc_session_task(s, std::move(prep.rtc.second), rtc_tx, close_rx), "rtc_session_task"));
    DataChannelPump::Options pump;
    pump.send = [reliable = s->reliable, lossy = s->lossy](DataPacketKind kind, std::span<const uint8_t> bytes) {
      return (kind == DataPacketKind::Reliable ? reliable : lossy)->send(bytes, true);
    };
    pump.requeue = [tx = prep.dc.first](DataChannelEvent e) { return tx.send(std::move(e)).has_value(); };
    pump.reliable_sequence = &s->reliable_sequence;
    pump.max_message_size = &session->max_message_size_;
    s->tasks.push_back(zorv_rt::spawn(
        [](std::shared_ptr<RtcSession> keep, DataChannelPump pump, zorv_rt::mpsc::UnboundedReceiver<DataChannelEvent> rx,
           zorv_rt::watch::Receiver<bool> close) -> asio::awaitable<void> {
          co_await data_channel_task(std::move(pump), std::move(rx), std::move(close));
        }(session, DataChannelPump(std::move(pump)), std::move(prep.dc.second), close_rx),
        "data_channel_task"));
    DataChannelSenderOptions sender_options{s->data_track_channel, close_rx};
    s->data_track_sender = std::make_shared<DataChannelSender>(std::move(sender_options));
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

asio::awaitable<EngineResult> RtcSession::ensure_publisher_connected(std::shared_ptr<livekit_ffi::DataChannel> channel) {
  auto s = impl_;
  if (!s->negotiation->negotiation_requested()) s->negotiation->queue_negotiation();
  const auto* known = channel == s->reliable ? s->reliable_open.get() : channel == s->lossy ? s->lossy_open.get() : nullptr;
  if (known ? known->load() : channel->state() == livekit_ffi::DataState::Open) co_return EngineResult{};
  auto deadline = zorv_rt::sleep_branch(s->publisher_open_wait);
  for (;;) {
    auto changed = s->channel_state.notified();
    if (s->closed) co_return std::unexpected(EngineError::connection("closed"));
    if (s->publisher->peer_connection()->connection_state() == livekit_ffi::PeerConnectionState::Connected &&
        channel->state() == livekit_ffi::DataState::Open)
      co_return EngineResult{};
    auto tick = zorv_rt::sleep_branch(std::chrono::milliseconds(50));
    auto ready = co_await zorv_rt::select(changed, tick, deadline);
    if (ready.index() == 2) {
      auto error = EngineError::connection("could not establish publisher connection: timeout");
      zorv_rt::logger(kTarget)->error("{}", error.to_string());
      co_return std::unexpected(error);
    }
  }
}

asio::awaitable<void> RtcSession::send_local_data_track_output(data_track::LocalOutput output) {
  auto s = impl_;
  auto log = zorv_rt::logger(kTarget);
  if (auto* publish = std::get_if<data_track::PublishRequest>(&output)) {
    auto connected = co_await ensure_publisher_connected(s->data_track);
    if (!connected) log->error("Failed to open data track publish transport: {}", connected.error().to_string());
    lp::PublishDataTrackRequest request;
    request.pub_handle = publish->handle;
    request.name = std::move(publish->name);
    request.encryption = publish->encryption;
    request.frame_encoding = std::move(publish->frame_encoding);
    request.schema = std::move(publish->schema);
    lp::SignalRequest r;
    r.message = lp::SignalRequest::PublishDataTrack{std::move(request)};
    co_await s->client->send(std::move(r));
  } else if (auto* unpublish = std::get_if<data_track::UnpublishRequest>(&output)) {
    lp::UnpublishDataTrackRequest request;
    request.pub_handle = unpublish->handle;
    lp::SignalRequest r;
    r.message = lp::SignalRequest::UnpublishDataTrack{std::move(request)};
    co_await s->client->send(std::move(r));
  } else {
    auto& frame = std::get<data_track::FramePackets>(output);
    if (frame.packets.empty()) co_return;
    const size_t count = frame.packets.size();
    if (auto displaced = s->data_track_sender->send(std::move(frame.packets))) {
      size_t bytes = 0;
      for (auto& p : *displaced) bytes += p.size();
      log->trace("evicted oldest queued data-track frame ({} packets / {} total bytes) in favor of newer {}-packet frame",
                 displaced->size(), bytes, count);
    }
  }
}

asio::awaitable<EngineResult> RtcSession::publish_data(lp::DataPacket packet, DataPacketKind kind, bool identity_set) {
  auto s = impl_;
  const bool reliable = kind == DataPacketKind::Reliable;
  auto connected = co_await ensure_publisher_connected(reliable ? s->reliable : s->lossy);
  if (!connected) co_return connected;
  if (!identity_set) {
    packet.participant_identity = identity_;
    packet.participant_sid = sid_;
  }
  // The content travels encrypted when the room encrypts; who sent it, to whom, and its
  // number stay readable for the server.
  if (s->cryptor && packet.value && s->cryptor->encryption_type() != EncryptionType::None) {
    if (auto payload = lp::data_packet_value_into_payload(std::move(*packet.value))) {
      lp::EncryptedPacketPayload plain;
      plain.value = std::move(*payload);
      auto bytes = plain.encode();
      auto sealed = s->cryptor->encrypt(std::vector<uint8_t>(bytes.begin(), bytes.end()), identity_);
      if (!sealed) co_return std::unexpected(EngineError::internal("Failed to encrypt data packet: " + sealed.error()));
      lp::EncryptedPacket e;
      e.encryption_type = static_cast<lp::Encryption::Type>(s->cryptor->encryption_type());
      e.iv = std::move(sealed->iv);
      e.key_index = sealed->key_index;
      e.encrypted_value = std::move(sealed->data);
      packet.value = lp::DataPacket::EncryptedPacket{std::move(e)};
    }
  }
  packet.kind = lp::DataPacket::kind_for(reliable);
  auto answer_channel = zorv_rt::oneshot::channel<EngineResult>();
  if (!s->dc_events->send(
          DataChannelEvent{DataChannelEvent::PublishData{std::move(packet), kind, std::move(answer_channel.first)}}))
    co_return std::unexpected(EngineError::internal("Failed to enqueue publish packet request: SendError { .. }"));
  auto answer = co_await answer_channel.second.recv();
  if (!answer) co_return std::unexpected(EngineError::internal("failed to receive data from dc_task: RecvError"));
  co_return std::move(*answer);
}

asio::awaitable<std::expected<lp::ReconnectResponse, EngineError>> RtcSession::resume(ReconnectReason reason) {
  auto s = impl_;
  begin_collecting_identities();
  auto events = zorv_rt::mpsc::unbounded_channel<sc::SignalEvent>();
  auto response = co_await s->client->resume(static_cast<int32_t>(reason), events.first);
  if (!response) co_return std::unexpected(EngineError::signal(response.error()));
  zorv_rt::logger(kTarget)->debug("received reconnect response: {}", zorv_rt::debug(*response));
  // The server may hand out new ICE servers (TURN credentials expire) or force relaying now.
  const auto config = make_rtc_config(*response, s->rtc_config);
  if (auto applied = s->publisher->peer_connection()->set_configuration(config); !applied)
    co_return std::unexpected(EngineError::rtc(RtcErrorType::Internal, applied.error()));
  if (s->subscriber)
    if (auto applied = s->subscriber->peer_connection()->set_configuration(config); !applied)
      co_return std::unexpected(EngineError::rtc(RtcErrorType::Internal, applied.error()));
  {
    std::lock_guard lock(s->tasks_mutex);
    s->tasks.push_back(zorv_rt::spawn(
        signal_task(shared_from_this(), s, &max_message_size_, std::move(events.second), *s->close_rx), "signal_task"));
  }
  // Reliable retry: everything above the server's last sequence, in order.
  if (!s->dc_events->send(DataChannelEvent{DataChannelEvent::RetryReliable{response->last_message_seq}}))
    zorv_rt::logger(kTarget)->error("Failed to request reliable retry: channel closed");
  co_return std::move(*response);
}

std::shared_ptr<PeerTransport> RtcSession::publisher() const { return impl_->publisher; }

RtcSession::SyncView RtcSession::sync_view() const {
  SyncView view;
  view.single_pc = impl_->single_pc;
  view.publisher = impl_->publisher;
  view.subscriber = impl_->subscriber;
  if (impl_->negotiation && impl_->negotiation->negotiation_requested()) {
    if (impl_->lossy) view.data_channels.emplace_back(impl_->lossy, 0);
    if (impl_->reliable) view.data_channels.emplace_back(impl_->reliable, 0);
  }
  {
    std::lock_guard lock(impl_->remote_mutex);
    if (impl_->remote_lossy) view.data_channels.emplace_back(impl_->remote_lossy, 1);
    if (impl_->remote_reliable) view.data_channels.emplace_back(impl_->remote_reliable, 1);
  }
  view.receive_states = impl_->sequences.receive_states();
  return view;
}

void RtcSession::publisher_negotiation_needed() { impl_->negotiation->queue_negotiation(); }

asio::awaitable<void> RtcSession::send_request(lp::SignalRequest request) { co_await impl_->client->send(std::move(request)); }

asio::awaitable<void> RtcSession::close(DisconnectReason reason) {
  auto s = impl_;
  std::vector<zorv_rt::JoinHandle<void>> tasks;
  {
    std::lock_guard lock(s->tasks_mutex);
    tasks.swap(s->tasks);
  }
  if (!tasks.empty() && s->close_tx) (void)s->close_tx->send(true);
  for (auto& t : tasks) (void)co_await t.join();
  s->closed = true;
  s->pc_state_notify.notify_waiters();
  s->channel_state.notify_waiters();
  s->publisher->close();
  if (s->subscriber) s->subscriber->close();
  // A server that told us to go has let us go already: no leave of our own.
  if (s->disconnect_reported) {
    co_await s->client->close();
    co_return;
  }
  lp::SignalRequest leave;
  lp::LeaveRequest request;
  request.reason = static_cast<lp::DisconnectReason>(reason);
  leave.message = lp::SignalRequest::Leave{request};
  co_await s->client->send(std::move(leave));
  co_await s->client->close();
}

asio::awaitable<EngineResult> RtcSession::confirm_resumed() {
  auto client = impl_->client;
  {
    auto guard = co_await client->lifecycle_lock().read();
    auto& state = client->lifecycle_state();
    using K = sc::SignalLifecycleStateKind;
    bool good = state.kind == K::Connected || (state.kind == K::Reconnecting && state.transport);
    if (!good) co_return std::unexpected(EngineError::connection("signal connection severed during resume"));
  }
  auto guard = co_await client->lifecycle_lock().write();
  (void)sc::SignalLifecycle::apply(client->lifecycle_state(),
                                   sc::SignalLifecycleInput(sc::SignalLifecycleInputKind::Reconnected));
  if (client->lifecycle_state().kind == sc::SignalLifecycleStateKind::Connected && client->lifecycle_state().transport)
    co_await client->flush_queue(*client->lifecycle_state().transport);
  co_return EngineResult{};
}

bool RtcSession::closed() const { return impl_->closed; }

RtcSession::PcChangeCounts RtcSession::pc_change_counts() const {
  auto& s = *impl_;
  return PcChangeCounts{s.publisher_connected_changes.load(), s.publisher_other_changes.load(),
                        s.subscriber ? s.subscriber_connected_changes.load() : 0u,
                        s.subscriber ? s.subscriber_other_changes.load() : 0u};
}

asio::awaitable<EngineResult> RtcSession::wait_pc_connected(zorv_rt::Instant start, zorv_rt::Duration settle,
                                                            std::optional<PcChangeCounts> expected) {
  auto s = impl_;
  auto clock = zorv_rt::current_clock();
  using S = livekit_ffi::PeerConnectionState;
  // A transport that reports Connected counts at once when it came to Connected anew since
  // the counts were taken; its old Connected only once it saw nothing else and things settled.
  auto transport_ok = [&](const PeerTransport& t, uint32_t connected_now, uint32_t other_now, uint32_t connected_then,
                          uint32_t other_then) {
    if (t.peer_connection()->connection_state() != S::Connected) return false;
    if (!expected || connected_now != connected_then) return true;
    return other_now == other_then && clock->now() - start >= settle;
  };
  for (;;) {
    auto changed = s->pc_state_notify.notified();
    if (s->closed) co_return std::unexpected(EngineError::connection("closed"));
    auto counts = pc_change_counts();
    bool publisher_ok =
        (!s->single_pc && !s->negotiation->negotiation_requested()) ||
        transport_ok(*s->publisher, counts.publisher_connected, counts.publisher_other,
                     expected ? expected->publisher_connected : 0, expected ? expected->publisher_other : 0);
    bool subscriber_ok = s->subscriber ? (!subscriber_primary_ ||
                                          transport_ok(*s->subscriber, counts.subscriber_connected, counts.subscriber_other,
                                                       expected ? expected->subscriber_connected : 0,
                                                       expected ? expected->subscriber_other : 0))
                                       : s->single_pc;
    if (publisher_ok && subscriber_ok) co_return EngineResult{};
    auto tick = zorv_rt::sleep_branch(std::chrono::milliseconds(50));
    (void)co_await zorv_rt::select(changed, tick);
  }
}

bool RtcSession::single_pc_mode() const { return impl_->single_pc; }
bool RtcSession::publisher_negotiation_requested() const { return impl_->negotiation->negotiation_requested(); }
std::shared_ptr<sc::SignalClient> RtcSession::signal_client() const { return impl_->client; }
const std::shared_ptr<DataPacketCryptor>& RtcSession::cryptor() const { return impl_->cryptor; }

void RtcSession::begin_collecting_identities() {
  std::lock_guard lock(impl_->seen_mutex);
  impl_->seen_identities.emplace();
}

std::optional<std::set<std::string>> RtcSession::take_seen_identities() {
  std::lock_guard lock(impl_->seen_mutex);
  return std::exchange(impl_->seen_identities, std::nullopt);
}

zorv_rt::oneshot::Receiver<lp::RequestResponse> RtcSession::expect_request_response(uint32_t request_id) {
  return impl_->pending_requests.expect(request_id);
}

zorv_rt::oneshot::Receiver<lp::StoreDataBlobResponse> RtcSession::expect_blob_stored(uint32_t request_id) {
  return impl_->blob_store_waiters.expect(request_id);
}

zorv_rt::oneshot::Receiver<lp::GetDataBlobResponse> RtcSession::expect_blob(uint32_t request_id) {
  return impl_->blob_get_waiters.expect(request_id);
}

std::optional<std::string> RtcSession::track_id_of_mid(const std::string& mid) const {
  std::lock_guard lock(impl_->mid_mutex);
  auto it = impl_->mid_track_ids.find(mid);
  if (it == impl_->mid_track_ids.end()) return std::nullopt;
  return it->second;
}

}  // namespace livekit::rtc_engine
