/*
 * Runs the server's end of one participant's WebRTC session, over either a publisher and a
 * subscriber connection or a single one that does both jobs. Signal messages and track requests
 * are posted to one worker, which does the negotiation in order; library callbacks reach the
 * object through observers that hold it weakly, and results leave through the hooks. With two
 * connections the server offers its own tracks on the subscriber; with one it can only answer, so
 * it asks the participant for sections and fills them at the next offer. The mutex guards what
 * callbacks and callers share with the worker, such as channels and held packets.
 */
#include "media/participant_media.h"

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "bridge_peer.h"
#include "media/encoded_relay.h"
#include "media/link_relay.h"
#include "media/sdp_sections.h"
#include "webrtc_bridge/data_channel.h"
#include "webrtc_bridge/peer_connection_factory.h"

namespace livekit_test::media {

namespace ffi = livekit_ffi;
namespace pcf = webrtc_bridge::peer_connection_factory::ffi;
namespace dcf = webrtc_bridge::data_channel::ffi;

namespace {

std::string without_candidates(const std::string& sdp) {
  std::string out;
  for (size_t at = 0; at < sdp.size();) {
    // The line feed counts as part of its line, so a removed candidate leaves no blank line
    // behind. A last line without one runs to the end of the text.
    auto end = sdp.find('\n', at);
    end = end == std::string::npos ? sdp.size() : end + 1;
    if (sdp.compare(at, 12, "a=candidate:") != 0) out.append(sdp, at, end - at);
    at = end;
  }
  return out;
}

constexpr uint32_t kSendOnly = 1;
constexpr uint32_t kInactive = 3;

lp::SignalResponse trickle_response(bool publisher, const std::string& mid, int index, const std::string& line) {
  // The same JSON keys that add_remote_candidate reads from the participant's side.
  nlohmann::json init = {{"candidate", line}, {"sdpMid", mid}, {"sdpMLineIndex", index}};
  lp::TrickleRequest t;
  t.candidate_init = init.dump();
  t.target = publisher ? lp::SignalTarget::Publisher : lp::SignalTarget::Subscriber;
  lp::SignalResponse r;
  r.message = lp::SignalResponse::Trickle{std::move(t)};
  return r;
}

}  // namespace

// Holds the media weakly: the media owns the connection that calls this observer, so a strong
// pointer would form a cycle and keep both alive.
struct ParticipantMedia::Observer final : pcf::PeerConnectionObserver {
  Observer(std::weak_ptr<ParticipantMedia> m, bool publisher) : media(std::move(m)), publisher(publisher) {}
  std::weak_ptr<ParticipantMedia> media;
  const bool publisher;

  void on_ice_candidate(std::shared_ptr<ffi::IceCandidate> candidate) override {
    if (auto m = media.lock())
      m->send_candidate(publisher, candidate->sdp_mid(), candidate->sdp_mline_index(), candidate->candidate());
  }
  void on_data_channel(std::shared_ptr<ffi::DataChannel> channel) override {
    if (auto m = media.lock()) m->keep_channel(std::move(channel), false);
  }
  void on_track(std::shared_ptr<ffi::RtpTransceiver> transceiver) override {
    auto m = media.lock();
    // Only the publisher connection brings in tracks from the participant; with a single
    // connection that is the one there is.
    if (!m || !publisher || !m->hooks_.track) return;
    auto receiver = transceiver->receiver();
    if (!receiver) return;
    auto track = receiver->track();
    if (!track) return;
    std::string mid = transceiver->mid();
    {
      // Noted before the hook runs, so that ended_sections can report this section when a later
      // offer drops it. The lock is released before the hook is called.
      std::lock_guard lock(m->mutex_);
      m->sending_mids_.push_back(mid);
    }
    auto type = receiver->media_type();
    m->hooks_.track(std::move(track), type, std::move(mid), std::move(receiver));
  }
};

struct ParticipantMedia::ChannelObserver final : dcf::DataChannelObserver {
  ChannelObserver(std::weak_ptr<ParticipantMedia> m, std::string label, bool sends)
      : media(std::move(m)), label(std::move(label)), sends(sends) {}
  std::weak_ptr<ParticipantMedia> media;
  const std::string label;
  const bool sends;  // the server sends on it: its opening releases held packets

  void on_state_change(ffi::DataState state) override {
    // A channel the server only receives on has no held packets to release.
    if (state != ffi::DataState::Open || !sends) return;
    if (auto m = media.lock()) m->channel_open(label);
  }
  void on_message(std::span<const uint8_t> data, bool) override {
    // Data track packets go to a hook of their own. Of the other labels only "_reliable" and
    // "_lossy" are passed on, and the hook is told which of the two it was.
    auto m = media.lock();
    if (m && label == "_data_track") {
      if (m->hooks_.data_track) m->hooks_.data_track(std::vector<uint8_t>(data.begin(), data.end()));
      return;
    }
    if (!m || !m->hooks_.data) return;
    if (label != "_reliable" && label != "_lossy") return;
    m->hooks_.data(label == "_reliable", std::vector<uint8_t>(data.begin(), data.end()));
  }
};

std::shared_ptr<ParticipantMedia> ParticipantMedia::create(std::shared_ptr<ffi::PeerConnectionFactory> factory,
                                                           bool single_peer_connection, MediaHooks hooks) {
  // The observers need a weak pointer to the media, which exists only once a shared_ptr owns it,
  // so the connections are made here and not in the constructor.
  std::shared_ptr<ParticipantMedia> media(
      new ParticipantMedia(std::move(factory), single_peer_connection, std::move(hooks)));
  auto make = [&](bool publisher) -> std::shared_ptr<ffi::PeerConnection> {
    auto observer = std::make_shared<Observer>(media, publisher);
    media->observers_.push_back(observer);
    auto made = media->factory_->create_peer_connection({}, std::make_unique<pcf::PeerConnectionObserverWrapper>(observer));
    // Thrown out of create, so a caller does not get a media object that lacks a connection.
    if (!made) throw std::runtime_error("test media server: create_peer_connection: " + made.error());
    return *made;
  };
  media->publisher_ = make(true);
  if (!single_peer_connection) media->subscriber_ = make(false);
  return media;
}

ParticipantMedia::ParticipantMedia(std::shared_ptr<ffi::PeerConnectionFactory> factory, bool single, MediaHooks hooks)
    : factory_(std::move(factory)),
      single_(single),
      hooks_(std::move(hooks)),
      worker_(std::make_unique<bridge_test::Courier>()) {}

ParticipantMedia::~ParticipantMedia() { shutdown(); }

// Queues work for the worker, where the negotiation state is used without the lock. The job holds
// the object weakly, so a queued job does not keep it alive and does nothing once it is gone.
// After shutdown has taken the worker, new work is dropped.
void ParticipantMedia::post(std::function<void(ParticipantMedia&)> work) {
  std::lock_guard lock(mutex_);
  if (!worker_) return;
  worker_->post([weak = weak_from_this(), work = std::move(work)] {
    if (auto self = weak.lock()) {
      if (!self->closed_) work(*self);
    }
  });
}

ffi::PeerConnection* ParticipantMedia::connection(bool publisher) {
  std::lock_guard lock(mutex_);
  // With a single connection both roles lead to the publisher. Otherwise the subscriber's pointer
  // is returned.
  return publisher || single_ ? publisher_.get() : subscriber_.get();
}

void ParticipantMedia::start() {
  // With one connection the server makes no channels; the participant's arrive through
  // on_data_channel and serve both ways.
  if (single_) return;
  ffi::DataChannelInit reliable;
  ffi::DataChannelInit lossy;
  // Unordered and without retransmission, so a lost packet is not waited for. "_data_track" uses
  // the same settings.
  lossy.ordered = false;
  lossy.has_max_retransmits = true;
  lossy.max_retransmits = 0;
  for (auto [label, init] :
       {std::pair{"_reliable", reliable}, std::pair{"_lossy", lossy}, std::pair{"_data_track", lossy}}) {
    auto channel = subscriber_->create_data_channel(label, init);
    if (channel) keep_channel(*channel, true);
  }
  // Posted after the channels are made, so the first offer already has a data section even when no
  // track is forwarded yet.
  post([](ParticipantMedia& m) { m.offer_subscriber(); });
}

void ParticipantMedia::offer_subscriber() {
  if (!subscriber_) return;
  // One offer is out at a time. If three tracks are added while an answer is awaited, they set
  // this flag and share the one offer that handle_answer then makes.
  if (subscriber_offer_outstanding_) {
    subscriber_renegotiate_ = true;
    return;
  }
  auto offer = bridge_test::create_offer(*subscriber_);
  if (!offer) return;
  // Taken as text first, since set_local consumes the description.
  std::string sdp = relayed_description(false, (*offer)->stringify());
  if (!bridge_test::set_local(*subscriber_, std::move(*offer)).ok()) return;
  subscriber_offer_outstanding_ = true;
  // Only tracks that are in this offer are marked. One added while it is outstanding stays
  // unmarked until the next offer, so the answer to this one does not announce it.
  for (auto& o : outgoing_)
    if (o.transceiver) o.offered = true;
  lp::SessionDescription d;
  d.type = "offer";
  d.sdp = std::move(sdp);
  d.id = next_offer_id_++;
  lp::SignalResponse r;
  r.message = lp::SignalResponse::Offer{std::move(d)};
  hooks_.signal(std::move(r));
}

void ParticipantMedia::handle_offer(lp::SessionDescription offer) {
  post([offer = std::move(offer)](ParticipantMedia& m) {
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(m.mutex_);
      delay = m.answer_delay_;
    }
    // Sleeps on the worker, so trickled candidates and other posted work wait behind the late
    // answer too.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    auto sections = sdp_sections(offer.sdp);
    auto desc = ffi::create_session_description(ffi::SdpType::Offer,
                                                m.relays(true) ? without_candidates(offer.sdp) : offer.sdp);
    if (!desc) return;
    if (!bridge_test::set_remote(*m.publisher_, std::move(*desc)).ok()) return;
    m.publisher_remote_set_ = true;
    // Candidates that overtook the offer were held, because they can be added only once a remote
    // description is set. The exchange empties the list, so a later offer does not add them again.
    for (auto& t : std::exchange(m.early_publisher_candidates_, {})) m.add_remote_candidate(true, std::move(t));
    m.ended_sections(sections);
    // Has to come before the answer is created, so that tracks placed in free sections are part of
    // this very answer.
    if (m.single_) m.attach_waiting(sections);
    // Kept for ask_for_sections, which looks here for sections that are still free.
    m.last_offer_ = sections;
    auto answer = bridge_test::create_answer(*m.publisher_);
    if (!answer) return;
    std::string sdp = m.relayed_description(true, (*answer)->stringify());
    if (!bridge_test::set_local(*m.publisher_, std::move(*answer)).ok()) return;
    lp::SessionDescription d;
    d.type = "answer";
    // The library answers simulcast with one layer; the participant is told every layer it
    // offered is taken, so that it sends them all and its dynacast has layers to switch.
    d.sdp = accept_simulcast(sdp, sections);
    d.id = offer.id;
    // With one connection the participant learns from this which section carries which track.
    for (auto& o : m.outgoing_)
      if (o.transceiver) d.mid_to_track_id[o.transceiver->mid()] = o.track_sid;
    lp::SignalResponse r;
    r.message = lp::SignalResponse::Answer{std::move(d)};
    m.hooks_.signal(std::move(r));
    // Tracks that found no section in this offer are asked for after the answer has been signaled.
    if (m.single_) m.ask_for_sections();
  });
}

void ParticipantMedia::handle_answer(lp::SessionDescription answer) {
  post([answer = std::move(answer)](ParticipantMedia& m) {
    // An answer with no offer outstanding is ignored, as is any answer when there is a single
    // connection.
    if (!m.subscriber_ || !m.subscriber_offer_outstanding_) return;
    // Through the relay the participant's address is learnt from its checks, never told.
    auto desc = ffi::create_session_description(
        ffi::SdpType::Answer, m.relays(false) ? without_candidates(answer.sdp) : answer.sdp);
    if (!desc) return;
    if (!bridge_test::set_remote(*m.subscriber_, std::move(*desc)).ok()) return;
    // Cleared before the follow-up below, or offer_subscriber would only set the flag again and no
    // offer would go out.
    m.subscriber_offer_outstanding_ = false;
    m.subscriber_remote_set_ = true;
    for (auto& t : std::exchange(m.early_subscriber_candidates_, {})) m.add_remote_candidate(false, std::move(t));
    m.tell_subscribed_offered();
    if (std::exchange(m.subscriber_renegotiate_, false)) m.offer_subscriber();
  });
}

void ParticipantMedia::tell_subscribed_offered() {
  for (auto& o : outgoing_) {
    // A track is reported once, after the first answer that covers it; later renegotiations skip
    // it.
    if (!o.offered || o.told) continue;
    o.told = true;
    if (hooks_.subscribed) hooks_.subscribed(o.track_sid);
  }
}

void ParticipantMedia::handle_trickle(lp::TrickleRequest trickle) {
  // With one connection the target the participant names makes no difference.
  const bool publisher = single_ || trickle.target == lp::SignalTarget::Publisher;
  post([publisher, trickle = std::move(trickle)](ParticipantMedia& m) mutable {
    m.add_remote_candidate(publisher, std::move(trickle));
  });
}

void ParticipantMedia::add_remote_candidate(bool publisher, lp::TrickleRequest trickle) {
  // Held in arrival order until handle_offer or handle_answer has set the remote description and
  // passes them back through here.
  if (!(publisher ? publisher_remote_set_ : subscriber_remote_set_)) {
    (publisher ? early_publisher_candidates_ : early_subscriber_candidates_).push_back(std::move(trickle));
    return;
  }
  // Through the relay the participant's address is learnt from its checks, never told.
  if (relays(publisher)) return;
  // Parsing without exceptions gives a discarded value for malformed text, which is then ignored
  // instead of throwing on the worker.
  auto init = nlohmann::json::parse(trickle.candidate_init, nullptr, false);
  if (init.is_discarded() || !init.contains("candidate")) return;
  auto candidate = ffi::create_ice_candidate(init.value("sdpMid", std::string()), init.value("sdpMLineIndex", 0),
                                             init["candidate"].get<std::string>());
  if (!candidate) return;
  auto* pc = connection(publisher);
  if (pc) (void)bridge_test::add_candidate(*pc, *candidate);
}

void ParticipantMedia::send_candidate(bool publisher, const std::string& mid, int index, const std::string& line) {
  std::string told = line;
  if (relays(publisher)) {
    auto relayed = relayed_candidate(line);
    // A candidate with no relay port is kept back, since telling it would open a path around the
    // relay.
    if (!relayed) return;
    told = std::move(*relayed);
  }
  if (hooks_.signal) hooks_.signal(trickle_response(publisher || single_, mid, index, told));
}

// The participant hears only of the relay's ports: a UDP candidate of ours on loopback becomes
// the relay port that forwards to it; any other is not told.
std::optional<std::string> ParticipantMedia::relayed_candidate(const std::string& line) {
  std::vector<std::string> parts;
  // Running up to and including the end makes a trailing space yield an empty last part, so
  // joining the parts gives back the same text.
  for (size_t at = 0; at <= line.size();) {
    auto space = std::min(line.find(' ', at), line.size());
    parts.push_back(line.substr(at, space - at));
    at = space + 1;
  }
  if (parts.size() < 8 || (parts[2] != "udp" && parts[2] != "UDP") || parts[4] != "127.0.0.1") return std::nullopt;
  auto port = relay_->front_for(static_cast<uint16_t>(std::stoi(parts[5])));
  if (!port) return std::nullopt;
  parts[5] = std::to_string(*port);
  std::string out;
  for (auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

// The same for the candidates a description carries once gathering is done.
std::string ParticipantMedia::relayed_description(bool publisher, const std::string& sdp) {
  // Without a relay on this connection the description goes out untouched.
  if (!relays(publisher)) return sdp;
  std::string out;
  for (size_t at = 0; at < sdp.size();) {
    auto end = sdp.find('\n', at);
    end = end == std::string::npos ? sdp.size() : end + 1;
    std::string line = sdp.substr(at, end - at);
    at = end;
    if (!line.starts_with("a=candidate:")) {
      out += line;
      continue;
    }
    // Drops "a=", so that the line has the form of a trickled candidate, which relayed_candidate
    // expects.
    std::string body = line.substr(2);
    std::string tail;
    // The line ending is peeled off from the back and rebuilt in its order, so that a carriage
    // return does not stick to the last field. It is put back after the rewrite.
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) {
      tail.insert(tail.begin(), body.back());
      body.pop_back();
    }
    if (auto relayed = relayed_candidate(body)) out += "a=" + *relayed + tail;
  }
  return out;
}

// The relay sits on the connection that carries media to the participant: the subscriber, or the
// only one there is. With two connections the publisher stays direct.
bool ParticipantMedia::relays(bool publisher) const { return relay_ && (single_ || !publisher); }

// Only candidates and descriptions told after this call are rewritten, so it belongs before
// negotiation starts; until then set_link_fault returns false.
void ParticipantMedia::relay_media_to_participant() { relay_ = LinkRelay::create(); }

bool ParticipantMedia::set_link_fault(LinkFault fault) {
  if (!relay_) return false;
  relay_->set_fault(fault);
  return true;
}

void ParticipantMedia::keep_channel(std::shared_ptr<ffi::DataChannel> channel, bool server_made) {
  // A channel the participant made is used for sending only when there is a single connection;
  // with two, the server sends on the ones it made itself.
  const bool sends = server_made || single_;
  auto observer = std::make_shared<ChannelObserver>(weak_from_this(), channel->label(), sends);
  channel->register_observer(std::make_unique<dcf::DataChannelObserverWrapper>(observer));
  // Read after the observer is registered, so that a channel opening in between is not missed.
  // Both paths may then report the opening, which channel_open allows for.
  bool open = channel->state() == ffi::DataState::Open;
  {
    std::lock_guard lock(mutex_);
    channel_observers_.push_back(observer);
    if (sends) channels_.push_back(channel);
    else incoming_.push_back(channel);
  }
  // Called after the lock above is released, because channel_open takes it itself.
  if (open && sends) channel_open(channel->label());
}

void ParticipantMedia::channel_open(const std::string& label) {
  std::vector<std::vector<uint8_t>> ready;
  std::shared_ptr<ffi::DataChannel> channel;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(channels_.begin(), channels_.end(), [&](auto& c) { return c->label() == label; });
    if (it == channels_.end()) return;
    channel = *it;
    // The label is added once, however often the opening is reported. From here on send_on sends
    // directly instead of holding packets.
    if (std::find(open_labels_.begin(), open_labels_.end(), label) == open_labels_.end()) open_labels_.push_back(label);
    // Takes out the packets held for this label in the order they were queued and leaves those of
    // other channels. A second call finds none, so nothing is sent twice.
    for (auto w = waiting_packets_.begin(); w != waiting_packets_.end();) {
      if (w->first == label) {
        ready.push_back(std::move(w->second));
        w = waiting_packets_.erase(w);
      } else {
        ++w;
      }
    }
  }
  // Sent with the lock released, since the library's callbacks take that lock.
  for (auto& packet : ready) (void)channel->send(packet, true);
}

void ParticipantMedia::send_data(bool reliable, std::vector<uint8_t> packet) {
  send_on(reliable ? "_reliable" : "_lossy", std::move(packet));
}

void ParticipantMedia::send_data_track(std::vector<uint8_t> packet) { send_on("_data_track", std::move(packet)); }

void ParticipantMedia::send_on(const std::string& label, std::vector<uint8_t> packet) {
  std::shared_ptr<ffi::DataChannel> channel;
  {
    std::lock_guard lock(mutex_);
    // Goes by the recorded label, not by the channel's own state, so packets are held until
    // channel_open has run.
    bool open = std::find(open_labels_.begin(), open_labels_.end(), label) != open_labels_.end();
    if (open) {
      for (auto& c : channels_)
        if (c->label() == label) channel = c;
    }
    if (!channel) {
      // Kept with its label until that channel opens. The check and the queueing share one lock,
      // so an opening cannot slip between them and leave the packet behind.
      waiting_packets_.emplace_back(label, std::move(packet));
      return;
    }
  }
  (void)channel->send(packet, true);
}

void Undecoded::attach(livekit_ffi::RtpSender& sender) const {
  // Set on the sender before the offer or answer is made, so the video is passed through from the
  // start of the negotiation.
  if (video) sender.set_video_encoder_backend(kPassThroughEncoder);
  if (audio) audio->attach(*sender.rtc_object());
}

void ParticipantMedia::forward_track(std::shared_ptr<ffi::MediaStreamTrack> track, std::string stream_id,
                                     std::string track_sid, Undecoded undecoded) {
  post([track = std::move(track), stream_id = std::move(stream_id), track_sid = std::move(track_sid),
        undecoded = std::move(undecoded)](ParticipantMedia& m) mutable {
    const auto type = track->kind() == "audio" ? ffi::MediaType::Audio : ffi::MediaType::Video;
    Outgoing out{track, stream_id, std::move(track_sid), type, std::move(undecoded), nullptr};
    if (m.single_) {
      m.outgoing_.push_back(std::move(out));
      // Before the first offer there is no section to compare with, so the track just waits;
      // handle_offer then places it or asks for a section.
      if (m.publisher_remote_set_) m.ask_for_sections();
      return;
    }
    ffi::RtpTransceiverInit init;
    init.direction = kSendOnly;
    init.stream_ids = {stream_id};
    auto made = m.subscriber_->add_transceiver(track, init);
    if (!made) return;
    if (out.undecoded) out.undecoded.attach(*(*made)->sender());
    out.transceiver = *made;
    // Recorded before the offer is made, because offer_subscriber marks the tracks it finds in
    // outgoing_.
    m.outgoing_.push_back(std::move(out));
    m.offer_subscriber();
  });
}

void ParticipantMedia::stop_forwarding(const std::string& stream_id) {
  post([stream_id](ParticipantMedia& m) {
    // Finds the first track of the stream; a stream that carries two tracks takes two calls.
    auto it = std::find_if(m.outgoing_.begin(), m.outgoing_.end(),
                           [&](const Outgoing& o) { return o.stream_id == stream_id; });
    if (it == m.outgoing_.end()) return;
    auto transceiver = it->transceiver;
    m.outgoing_.erase(it);
    // A track that never got a section has nothing to undo on the connection.
    if (!transceiver) return;
    if (!m.single_) {
      if (auto sender = transceiver->sender()) (void)m.subscriber_->remove_track(sender);
      m.offer_subscriber();
      return;
    }
    // The section stays the participant's; it is free again after its next offer.
    if (auto sender = transceiver->sender()) sender->rtc_object()->SetTrack(nullptr);
    (void)transceiver->set_direction(kInactive);
    // Asks for no new section; the message is sent to bring about the participant's next offer.
    m.request_sections(0, 0);
  });
}

void ParticipantMedia::ended_sections(const std::vector<SdpSection>& offer) {
  std::vector<std::string> ended;
  {
    std::lock_guard lock(mutex_);
    // A section has ended when the offer no longer lists it or lists it as not sending. With "0"
    // and "1" noted and an offer where only "0" sends, "1" is reported and forgotten.
    std::erase_if(sending_mids_, [&](const std::string& mid) {
      auto it = std::find_if(offer.begin(), offer.end(), [&](const SdpSection& s) { return s.mid == mid; });
      if (it != offer.end() && it->peer_sends()) return false;
      ended.push_back(mid);
      return true;
    });
  }
  // The hooks run on a list of their own after the lock is released, so a hook may call back into
  // methods that take it.
  if (hooks_.track_ended)
    for (auto& mid : ended) hooks_.track_ended(mid);
}

void ParticipantMedia::attach_waiting(const std::vector<SdpSection>& offer) {
  auto transceivers = publisher_->get_transceivers();
  // Checked anew for each candidate section, so a track placed earlier in this same pass already
  // blocks the section it took.
  auto in_use = [&](const std::string& mid) {
    return std::any_of(outgoing_.begin(), outgoing_.end(),
                       [&](const Outgoing& o) { return o.transceiver && o.transceiver->mid() == mid; });
  };
  for (auto& o : outgoing_) {
    if (o.transceiver) continue;
    for (auto& t : transceivers) {
      if (t->media_type() != o.type || t->stopped()) continue;
      std::string mid = t->mid();
      auto section = std::find_if(offer.begin(), offer.end(), [&](const SdpSection& s) { return s.mid == mid; });
      // Free means that the participant receives on the section and does not send on it. A section
      // that it sends on carries its own track and is left alone.
      if (mid.empty() || section == offer.end() || !section->peer_receives() || section->peer_sends()) continue;
      if (in_use(mid)) continue;
      auto sender = t->sender();
      if (!sender || !sender->rtc_object()->SetTrack(o.track->rtc_track())) continue;
      sender->rtc_object()->SetStreams({o.stream_id});
      if (o.undecoded) o.undecoded.attach(*sender);
      if (!t->set_direction(kSendOnly)) continue;
      // Set only once the track and the direction were both accepted. Until then the track counts
      // as waiting and the next section is tried.
      o.transceiver = t;
      if (hooks_.subscribed) hooks_.subscribed(o.track_sid);
      break;
    }
  }
}

// Sections the participant's last offer already has free are not asked for again: the offer
// that the requirement brings about fills them.
void ParticipantMedia::ask_for_sections() {
  uint32_t audio = 0, video = 0;
  bool any = false;
  for (auto& o : outgoing_) {
    // A track is counted in one request only, so repeated offers do not ask for it again.
    if (o.transceiver || o.asked) continue;
    o.asked = true;
    any = true;
    ++(o.type == ffi::MediaType::Audio ? audio : video);
  }
  if (!any) return;
  for (auto& t : publisher_->get_transceivers()) {
    std::string mid = t->mid();
    if (mid.empty() || t->stopped()) continue;
    auto section = std::find_if(last_offer_.begin(), last_offer_.end(), [&](const SdpSection& s) { return s.mid == mid; });
    if (section == last_offer_.end() || !section->peer_receives() || section->peer_sends()) continue;
    bool used = std::any_of(outgoing_.begin(), outgoing_.end(),
                            [&](const Outgoing& o) { return o.transceiver && o.transceiver->mid() == mid; });
    if (used) continue;
    auto& need = t->media_type() == ffi::MediaType::Audio ? audio : video;
    // Each free section covers one waiting track of its kind: with three audio tracks waiting and
    // one free audio section, two are asked for. The count stops at zero, as it is unsigned and
    // would wrap round.
    if (need > 0) --need;
  }
  // Sent even when both counts have come down to zero, since the free sections are filled only
  // when the participant makes another offer.
  request_sections(audio, video);
}

void ParticipantMedia::request_sections(uint32_t audio, uint32_t video) {
  lp::MediaSectionsRequirement requirement;
  requirement.num_audios = audio;
  requirement.num_videos = video;
  lp::SignalResponse r;
  r.message = lp::SignalResponse::MediaSectionsRequirement{requirement};
  hooks_.signal(std::move(r));
}

void ParticipantMedia::set_answer_delay(std::chrono::milliseconds delay) {
  // handle_offer reads the delay on the worker, so an offer already past that read keeps the old
  // one.
  std::lock_guard lock(mutex_);
  answer_delay_ = delay;
}

void ParticipantMedia::fail() {
  std::shared_ptr<ffi::PeerConnection> publisher, subscriber;
  {
    std::lock_guard lock(mutex_);
    publisher = publisher_;
    subscriber = subscriber_;
  }
  // Closed outside the lock, because closing can wait on the library's threads, whose callbacks
  // take it.
  if (publisher) publisher->close();
  if (subscriber) subscriber->close();
}

void ParticipantMedia::shutdown() {
  std::unique_ptr<bridge_test::Courier> worker;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock, so that post finds no worker from here on and nothing can join the
    // queue behind the closing job. A second shutdown finds none either and only closes the
    // connections again.
    worker = std::move(worker_);
  }
  if (worker) {
    // Captures the bare pointer, since in the destructor a weak one can no longer be locked. The
    // reset below joins the worker before this object goes away.
    worker->post([this] { closed_ = true; });
    worker.reset();  // runs what is queued, then joins
  }
  // Comes after the join, so that no job is still negotiating on a connection while it is closed.
  fail();
}

// The states are asked of the library's signaling thread, whose callbacks take our lock: asked
// outside it.
bool ParticipantMedia::connected() const {
  std::shared_ptr<ffi::PeerConnection> publisher, subscriber;
  {
    std::lock_guard lock(mutex_);
    publisher = publisher_;
    subscriber = subscriber_;
  }
  bool up = publisher && publisher->connection_state() == ffi::PeerConnectionState::Connected;
  // With two connections both have to be up; with one there is no subscriber and the publisher
  // decides alone.
  if (subscriber) up = up && subscriber->connection_state() == ffi::PeerConnectionState::Connected;
  return up;
}

}  // namespace livekit_test::media
