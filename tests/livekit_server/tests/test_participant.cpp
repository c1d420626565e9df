/*
 * Plays one client by hand: it joins over signaling, negotiates one or two peer connections and
 * exchanges data packets. A pump thread takes each signal message, acts on it and then records it
 * for the tests to read. Incoming data is recorded by channel observers and decoded only when
 * asked for. The order of calls is join(), then wait_connected(), then sending. A null subscriber
 * means single connection mode, and the methods branch on that.
 */
#include "test_participant.h"

#include <nlohmann/json.hpp>

#include "protocol/codec.h"

namespace media_server_test {

namespace sc = livekit::signal_client;
namespace asio = boost::asio;
using namespace std::chrono_literals;

TestParticipant::TestParticipant(zorv_rt::Runtime& rt, std::shared_ptr<livekit_ffi::PeerConnectionFactory> factory)
    : publisher(factory), subscriber(std::make_unique<bridge_test::Peer>(factory)), rt_(rt) {}

// The order matters. Closing the client ends the event stream, which lets pump() return; joining
// the pump first could wait forever. The helpers come last because the pump thread is what adds
// them.
TestParticipant::~TestParticipant() {
  if (client_) rt_.block_on(client_->close());
  if (pump_.joinable()) pump_.join();
  for (auto& t : helpers_) t.join();
}

// Without a client the request is dropped. Otherwise it is sent in the background, and the caller
// does not learn whether that worked.
void TestParticipant::send(lp::SignalRequest request) {
  if (!client_) return;
  rt_.spawn(client_->send(std::move(request)), "test send").detach();
}

void TestParticipant::forward_candidates(bridge_test::Peer& peer, lp::SignalTarget target) {
  peer.events->rec.update([&] {
    // The target tells the server which of the two connections the candidate belongs to.
    peer.events->forward_candidate = [this, target](std::shared_ptr<livekit_ffi::IceCandidate> c) {
      nlohmann::json init = {{"candidate", c->candidate()}, {"sdpMid", c->sdp_mid()}, {"sdpMLineIndex", c->sdp_mline_index()}};
      lp::TrickleRequest t;
      t.candidate_init = init.dump();
      t.target = target;
      lp::SignalRequest r;
      r.message = lp::SignalRequest::Trickle{std::move(t)};
      send(std::move(r));
    };
  });
}

// Keeps the channel together with its recorder in read_, where received() later finds it by label.
std::shared_ptr<bridge_test::ChannelEvents> TestParticipant::observe(const std::shared_ptr<livekit_ffi::DataChannel>& channel) {
  auto events = std::make_shared<bridge_test::ChannelEvents>();
  channel->register_observer(std::make_unique<webrtc_bridge::data_channel::ffi::DataChannelObserverWrapper>(events));
  rec_.update([&] { read_.emplace_back(channel, events); });
  return events;
}

// On failure returns false with the reason in error. The data channels are created before the
// offer because WebRTC only describes a data section in an offer when a channel already exists.
bool TestParticipant::join(const std::string& url, const std::string& token, bool single_peer_connection) {
  single_ = single_peer_connection;
  if (single_) subscriber.reset();
  livekit_ffi::DataChannelInit lossy_init;
  // Unordered with no retransmits: a lost packet stays lost and does not hold up later ones.
  lossy_init.ordered = false;
  lossy_init.has_max_retransmits = true;
  lossy_init.max_retransmits = 0;
  reliable_ = publisher.pc->create_data_channel("_reliable", {}).value();
  lossy_ = publisher.pc->create_data_channel("_lossy", lossy_init).value();
  // On a single connection these same channels also carry what the server sends, so they are
  // observed here. With two connections the incoming channels are the server's own, observed in
  // wait_connected().
  if (single_) {
    observe(reliable_);
    observe(lossy_);
    // Like the engine: room for what the server sends on the one connection.
    if (!add_receive_sections(3, 3)) return (error = "receive-only transceivers refused", false);
  }
  forward_candidates(publisher, lp::SignalTarget::Publisher);
  if (subscriber) forward_candidates(*subscriber, lp::SignalTarget::Subscriber);

  auto offer = bridge_test::create_offer(*publisher.pc);
  if (!offer) return (error = "create_offer failed", false);
  // The text is copied out first, since set_local() takes the offer away.
  lp::SessionDescription first;
  first.type = "offer";
  first.sdp = (*offer)->stringify();
  first.id = 1;
  if (!bridge_test::set_local(*publisher.pc, std::move(*offer)).ok()) return (error = "set_local failed", false);

  sc::SignalOptions options;
  options.single_peer_connection = single_;
  std::optional<lp::SessionDescription> offer_in_join;
  if (single_) offer_in_join = first;
  auto joined = rt_.block_on(sc::join_with_region_fallback(url, token, options, offer_in_join));
  if (!joined) return (error = joined.error().to_string(), false);
  client_ = joined->client;
  join_response = joined->join_response;
  events_.emplace(std::move(joined->events));
  // Started only after the event receiver is in place, as the pump reads from it at once.
  pump_ = std::thread([this] { pump(); });
  // The second test covers the fallback: single mode was asked for but the client ended up without
  // it, so the offer has to be sent on its own.
  if (!single_ || !client_->single_peer_connection()) {
    lp::SignalRequest r;
    r.message = lp::SignalRequest::Offer{first};
    send(std::move(r));
  }
  return true;
}

// Runs until the stream ends or an event other than a message arrives.
void TestParticipant::pump() {
  for (;;) {
    auto event = rt_.block_on([](sc::SignalEventReceiver& rx) -> asio::awaitable<std::optional<sc::SignalEvent>> {
      co_return co_await rx.recv();
    }(*events_));
    if (!event) return;
    auto* message = std::get_if<sc::SignalEvent::Message>(&event->event);
    if (!message) return;
    // Handled before it is recorded, so a message that a test can see has already been through
    // handle().
    handle(*message->message);
    rec_.update([&] { messages_.push_back(*message->message); });
  }
}

// From here on the server's offers are queued and not answered, until release_answers().
void TestParticipant::hold_answers() {
  std::lock_guard lock(held_mutex_);
  holding_ = true;
}

void TestParticipant::release_answers() {
  std::vector<lp::SignalResponse::Message> held;
  {
    std::lock_guard lock(held_mutex_);
    holding_ = false;
    // The queue is emptied under the lock but worked through outside it, because handle() takes
    // the same mutex. Holding is switched off first, or handle() would queue the offers again.
    held.swap(held_offers_);
  }
  for (auto& offer : held) handle(offer);
}

void TestParticipant::handle(const lp::SignalResponse::Message& message) {
  if (auto* answer = std::get_if<lp::SignalResponse::Answer>(&message)) {
    auto desc = livekit_ffi::create_session_description(livekit_ffi::SdpType::Answer, answer->value.sdp);
    if (desc) (void)bridge_test::set_remote(*publisher.pc, std::move(*desc));
  } else if (auto* offer = std::get_if<lp::SignalResponse::Offer>(&message)) {
    if (!subscriber) return;
    {
      std::lock_guard lock(held_mutex_);
      if (holding_) {
        held_offers_.push_back(message);
        return;
      }
    }
    auto desc = livekit_ffi::create_session_description(livekit_ffi::SdpType::Offer, offer->value.sdp);
    if (!desc || !bridge_test::set_remote(*subscriber->pc, std::move(*desc)).ok()) return;
    auto answer = bridge_test::create_answer(*subscriber->pc);
    if (!answer) return;
    lp::SessionDescription d;
    d.type = "answer";
    d.sdp = (*answer)->stringify();
    // The answer repeats the id of its offer, so the server can tell which offer it belongs to.
    d.id = offer->value.id;
    if (!bridge_test::set_local(*subscriber->pc, std::move(*answer)).ok()) return;
    lp::SignalRequest r;
    r.message = lp::SignalRequest::Answer{std::move(d)};
    send(std::move(r));
  } else if (auto* sections = std::get_if<lp::SignalResponse::MediaSectionsRequirement>(&message)) {
    if (!single_) return;
    // Off the pump thread: the offer waits for answers the pump applies.
    helpers_.emplace_back([this, audio = sections->value.num_audios, video = sections->value.num_videos] {
      if (add_receive_sections(audio, video)) renegotiate();
    });
  } else if (auto* trickle = std::get_if<lp::SignalResponse::Trickle>(&message)) {
    // With exceptions turned off, bad JSON gives a discarded value, and the candidate is skipped.
    auto init = nlohmann::json::parse(trickle->value.candidate_init, nullptr, false);
    if (init.is_discarded()) return;
    auto candidate = livekit_ffi::create_ice_candidate(init.value("sdpMid", std::string()), init.value("sdpMLineIndex", 0),
                                                       init.value("candidate", std::string()));
    if (!candidate) return;
    // Without a subscriber, candidates for either target go to the publisher.
    auto& peer = trickle->value.target == lp::SignalTarget::Subscriber && subscriber ? *subscriber : publisher;
    (void)bridge_test::add_candidate(*peer.pc, *candidate);
  }
}

// Audio sections come first: with audio 1 and video 2, index 0 is audio and 1 and 2 are video. It
// stops at the first refusal, and sections added before that stay.
bool TestParticipant::add_receive_sections(uint32_t audio, uint32_t video) {
  livekit_ffi::RtpTransceiverInit init;
  init.direction = 2;  // receive only
  for (uint32_t i = 0; i < audio + video; ++i)
    if (!publisher.pc->add_transceiver_for_media(i < audio ? livekit_ffi::MediaType::Audio : livekit_ffi::MediaType::Video, init))
      return false;
  return true;
}

bool TestParticipant::renegotiate() {
  // One offer at a time, each after the answer to the one before.
  std::lock_guard lock(negotiation_);
  // A connection with an unanswered offer is not stable. The wait lasts up to 1000 x 5 ms = 5 s,
  // after which the offer is tried anyway.
  for (int i = 0; i < 1000 && publisher.pc->signaling_state() != livekit_ffi::SignalingState::Stable; ++i)
    std::this_thread::sleep_for(5ms);
  auto offer = bridge_test::create_offer(*publisher.pc);
  if (!offer) return false;
  lp::SessionDescription d;
  d.type = "offer";
  d.sdp = (*offer)->stringify();
  d.id = 2;
  if (!bridge_test::set_local(*publisher.pc, std::move(*offer)).ok()) return false;
  lp::SignalRequest r;
  r.message = lp::SignalRequest::Offer{std::move(d)};
  send(std::move(r));
  return true;
}

bool TestParticipant::wait_connected() {
  if (!publisher.events->wait_state(livekit_ffi::PeerConnectionState::Connected))
    return (error = "publisher did not connect", false);
  if (subscriber && !subscriber->events->wait_state(livekit_ffi::PeerConnectionState::Connected))
    return (error = "subscriber did not connect", false);
  if (subscriber) {
    // The server's channels arrive on the subscriber connection.
    if (!subscriber->events->rec.wait([&] { return subscriber->events->remote_channels.size() >= 2; }))
      return (error = "server data channels did not arrive", false);
    auto channels = subscriber->events->rec.read([&] { return subscriber->events->remote_channels; });
    for (auto& c : channels) observe(c);
  }
  // Each channel gets up to 2000 x 5 ms = 10 s; a connected peer does not mean that its channels
  // are open yet.
  auto open = [](const std::shared_ptr<livekit_ffi::DataChannel>& c) {
    for (int i = 0; i < 2000 && c->state() != livekit_ffi::DataState::Open; ++i) std::this_thread::sleep_for(5ms);
    return c->state() == livekit_ffi::DataState::Open;
  };
  if (!open(reliable_) || !open(lossy_)) return (error = "data channels did not open", false);
  return true;
}

// The sender's identity is left unset, so any identity a receiver sees was added later. The
// sequence is written as given, on the lossy channel too.
bool TestParticipant::send_user(bool reliable, const std::string& payload, uint32_t sequence,
                                std::vector<std::string> destinations) {
  lp::UserPacket user;
  user.payload.assign(payload.begin(), payload.end());
  lp::DataPacket packet;
  packet.kind = lp::DataPacket::kind_for(reliable);
  packet.destination_identities = std::move(destinations);
  packet.value = lp::DataPacket::User{std::move(user)};
  packet.sequence = sequence;
  auto bytes = lp::encode(packet);
  return (reliable ? reliable_ : lossy_)->send(std::span<const uint8_t>(bytes.data(), bytes.size()), true);
}

// Sends the packet as it is: the flag picks only the channel and does not change the packet's
// kind.
bool TestParticipant::send_packet(bool reliable, const lp::DataPacket& packet) {
  auto bytes = lp::encode(packet);
  return (reliable ? reliable_ : lossy_)->send(std::span<const uint8_t>(bytes.data(), bytes.size()), true);
}

// Decodes everything recorded so far on each call and consumes nothing, so results grow from call
// to call. Messages that do not decode are left out.
std::vector<lp::DataPacket> TestParticipant::received(bool reliable) {
  std::vector<lp::DataPacket> out;
  auto channels = rec_.read([&] { return read_; });
  for (auto& [channel, events] : channels) {
    if (channel->label() != (reliable ? "_reliable" : "_lossy")) continue;
    auto messages = events->rec.read([&] { return events->messages; });
    for (auto& [bytes, binary] : messages) {
      auto packet = lp::decode_data_packet(bytes);
      if (packet) out.push_back(std::move(*packet));
    }
  }
  return out;
}

// True once at least count packets are there. There may be more, so a test that needs an exact
// number checks the size itself.
bool TestParticipant::wait_received(bool reliable, size_t count) {
  for (int i = 0; i < 2000; ++i) {
    if (received(reliable).size() >= count) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// A copy, so the caller can walk through it while the pump goes on adding. Offers being held are
// in it too.
std::vector<lp::SignalResponse::Message> TestParticipant::messages() {
  return rec_.read([&] { return messages_; });
}

}  // namespace media_server_test
