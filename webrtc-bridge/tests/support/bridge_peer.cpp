/*
 * Lets a test drive asynchronous peer connections step by step. A blocking helper moves a promise
 * into a context box, and the completion callback notes its thread, then fulfils the promise.
 * Events take another way: the observers record them under a Recorder's lock, where tests wait for
 * a condition. Local candidates go on to the other peer through its Courier, so link_candidates
 * must come before negotiate.
 */
#include "bridge_peer.h"

#include <pthread.h>

#include <future>

namespace bridge_test {

namespace pc_ffi = webrtc_bridge::peer_connection::ffi;
using livekit_ffi::RtcError;
using livekit_ffi::SessionDescription;

namespace {
// Completions arrive on the library's threads while a test reads the name on its own, hence the
// lock.
std::mutex g_thread_mutex;
std::string g_last_completion_thread;

void note_completion_thread() {
  std::lock_guard lock(g_thread_mutex);
  g_last_completion_thread = thread_name();
}

using SdpResult = std::expected<std::unique_ptr<SessionDescription>, RtcError>;

void sdp_success(pc_ffi::PeerContextBox ctx, pc_ffi::SessionDescriptionOwner desc) {
  // Noted before the promise is fulfilled, so a test that has just been released reads the thread
  // of its own operation.
  note_completion_thread();
  // Success and failure have separate callbacks but fulfil the same promise type, so the waiting
  // side gets one expected value.
  ctx->take<std::promise<SdpResult>>().set_value(std::move(desc));
}
void sdp_error(pc_ffi::PeerContextBox ctx, RtcError error) {
  note_completion_thread();
  ctx->take<std::promise<SdpResult>>().set_value(std::unexpected(std::move(error)));
}
// An RtcError is delivered on success too, so callers have to ask ok() instead of taking its
// arrival for a failure.
void completed(pc_ffi::PeerContextBox ctx, RtcError error) {
  note_completion_thread();
  ctx->take<std::promise<RtcError>>().set_value(std::move(error));
}
void stats_done(pc_ffi::PeerContextBox ctx, std::string json) {
  note_completion_thread();
  ctx->take<std::promise<std::string>>().set_value(std::move(json));
}

template <class T>
T wait_for(std::future<T>& future) {
  // Throws after kWait so that a lost callback fails the test instead of blocking it for good.
  if (future.wait_for(kWait) != std::future_status::ready) throw std::runtime_error("no completion in time");
  return future.get();
}

}  // namespace

std::string thread_name() {
  // 16 bytes hold the longest name of 15 characters and its terminator. The zeros make the result
  // an empty string if the call fails.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

std::string last_completion_thread() {
  std::lock_guard lock(g_thread_mutex);
  return g_last_completion_thread;
}

void ChannelEvents::on_state_change(livekit_ffi::DataState state) {
  rec.update([&] {
    // State and thread are added in one update, so a waiter that sees the state also finds its
    // thread.
    states.push_back(state);
    threads.push_back(thread_name());
  });
}
void ChannelEvents::on_message(std::span<const uint8_t> data, bool binary) {
  rec.update([&] {
    // The span does not own its bytes, so they are copied into the record.
    messages.emplace_back(std::vector<uint8_t>(data.begin(), data.end()), binary);
    threads.push_back(thread_name());
  });
}
void ChannelEvents::on_buffered_amount_change(uint64_t) {
  rec.update([&] { ++buffered_changes; });
}
bool ChannelEvents::wait_messages(size_t count) {
  return rec.wait([&] { return messages.size() >= count; });
}
bool ChannelEvents::wait_state(livekit_ffi::DataState state) {
  // Looks at the latest state only: a state that was entered and already left again does not end
  // the wait.
  return rec.wait([&] { return !states.empty() && states.back() == state; });
}

void PeerEvents::note(const std::string& name) {
  rec.update([&] {
    names.push_back(name);
    threads.push_back(thread_name());
  });
}
void PeerEvents::on_signaling_change(livekit_ffi::SignalingState s) {
  // The value and the event name are stored in two updates, value first. A test woken by the new
  // value may therefore find the name not yet listed.
  rec.update([&] { signaling = s; });
  note("signaling_change");
}
void PeerEvents::on_data_channel(std::shared_ptr<livekit_ffi::DataChannel> channel) {
  rec.update([&] { remote_channels.push_back(std::move(channel)); });
  note("data_channel");
}
void PeerEvents::on_connection_change(livekit_ffi::PeerConnectionState s) {
  rec.update([&] { state = s; });
  note("connection_change");
}
void PeerEvents::on_ice_gathering_change(livekit_ffi::IceGatheringState s) {
  rec.update([&] { gathering = s; });
  note("ice_gathering_change");
}
void PeerEvents::on_ice_candidate(std::shared_ptr<livekit_ffi::IceCandidate> candidate) {
  std::function<void(std::shared_ptr<livekit_ffi::IceCandidate>)> forward;
  rec.update([&] {
    candidates.push_back(candidate);
    // The forwarder is copied under the lock but called after it is released, so foreign code does
    // not run while this recorder is locked. A copy already taken can still run once after ~Peer
    // has cleared the original.
    forward = forward_candidate;
  });
  note("ice_candidate");
  if (forward) forward(candidate);
}
void PeerEvents::on_track(std::shared_ptr<livekit_ffi::RtpTransceiver> transceiver) {
  rec.update([&] { tracks.push_back(std::move(transceiver)); });
  note("track");
}
bool PeerEvents::wait_state(livekit_ffi::PeerConnectionState s) {
  return rec.wait([&] { return state == s; });
}
bool PeerEvents::saw(const std::string& name) {
  // Answers from what is recorded so far and does not wait for the event.
  return rec.read([&] { return std::find(names.begin(), names.end(), name) != names.end(); });
}

SdpResult create_offer(const livekit_ffi::PeerConnection& pc, const livekit_ffi::RtcOfferAnswerOptions& options) {
  std::promise<SdpResult> promise;
  // The future is taken first, because the promise is moved into the context on the next line.
  auto future = promise.get_future();
  pc.create_offer(options, pc_ffi::PeerContext::make(std::move(promise)), &sdp_success, &sdp_error);
  return wait_for(future);
}

SdpResult create_answer(const livekit_ffi::PeerConnection& pc, const livekit_ffi::RtcOfferAnswerOptions& options) {
  std::promise<SdpResult> promise;
  auto future = promise.get_future();
  pc.create_answer(options, pc_ffi::PeerContext::make(std::move(promise)), &sdp_success, &sdp_error);
  return wait_for(future);
}

RtcError set_local(const livekit_ffi::PeerConnection& pc, std::unique_ptr<SessionDescription> desc) {
  std::promise<RtcError> promise;
  auto future = promise.get_future();
  // The description is given away here, so a caller that still needs it has to clone it
  // beforehand, as negotiate does.
  pc.set_local_description(std::move(desc), pc_ffi::PeerContext::make(std::move(promise)), &completed);
  return wait_for(future);
}

RtcError set_remote(const livekit_ffi::PeerConnection& pc, std::unique_ptr<SessionDescription> desc) {
  std::promise<RtcError> promise;
  auto future = promise.get_future();
  pc.set_remote_description(std::move(desc), pc_ffi::PeerContext::make(std::move(promise)), &completed);
  return wait_for(future);
}

RtcError add_candidate(const livekit_ffi::PeerConnection& pc, std::shared_ptr<livekit_ffi::IceCandidate> candidate) {
  std::promise<RtcError> promise;
  auto future = promise.get_future();
  pc.add_ice_candidate(candidate, pc_ffi::PeerContext::make(std::move(promise)), &completed);
  return wait_for(future);
}

std::string get_stats(const livekit_ffi::PeerConnection& pc) {
  std::promise<std::string> promise;
  auto future = promise.get_future();
  pc.get_stats(pc_ffi::PeerContext::make(std::move(promise)), &stats_done);
  return wait_for(future);
}

// Without a shared factory the peer makes its own, limited to loopback. The events and courier
// members have their initializers run before this body, so the observer wrapper gets a ready
// recorder.
Peer::Peer(std::shared_ptr<livekit_ffi::PeerConnectionFactory> shared_factory)
    : factory(shared_factory ? std::move(shared_factory)
                             : livekit_ffi::create_peer_connection_factory({.loopback_only = true})) {
  auto made = factory->create_peer_connection(
      {}, std::make_unique<webrtc_bridge::peer_connection_factory::ffi::PeerConnectionObserverWrapper>(events));
  if (!made) throw std::runtime_error("create_peer_connection: " + made.error());
  pc = *made;
}

Peer::~Peer() {
  // Closing comes first. Dropping the forwarder then releases this peer's hold on the other peer's
  // courier.
  if (pc) pc->close();
  events->rec.update([&] { events->forward_candidate = nullptr; });
}

Courier::Courier() {
  thread_ = std::thread([this] {
    while (true) {
      std::vector<std::function<void()>> batch;
      // The hour is only an upper bound on one sleep: when it runs out, an empty batch is run and
      // the loop waits again.
      rec_.wait([&] { return stop_ || !queue_.empty(); }, std::chrono::hours(1));
      bool stop = rec_.read([&] {
        // The queue and the stop flag are read under the same lock, and the work runs outside it,
        // so post() never has to wait for running work.
        batch.swap(queue_);
        return stop_;
      });
      for (auto& work : batch) work();
      // Checked after the batch, so work queued before the stop is still carried out.
      if (stop) return;
    }
  });
}

Courier::~Courier() {
  // Set through update so that the sleeping thread is woken; join then returns once the last batch
  // is done.
  rec_.update([&] { stop_ = true; });
  thread_.join();
}

void Courier::post(std::function<void()> work) {
  rec_.update([&] { queue_.push_back(std::move(work)); });
}

void link_candidates(Peer& a, Peer& b) {
  // The forwarder owns the target's courier but holds the connection weakly, so candidates still
  // in the queue do not keep a connection alive.
  auto forward_to = [](std::shared_ptr<Courier> courier, std::weak_ptr<livekit_ffi::PeerConnection> target) {
    return [courier, target](std::shared_ptr<livekit_ffi::IceCandidate> candidate) {
      // The candidate is reduced to its text, mid and index on the calling thread, and only these
      // values cross to the courier.
      courier->post([target, line = candidate->candidate(), mid = candidate->sdp_mid(),
                     index = candidate->sdp_mline_index()] {
        auto pc = target.lock();
        auto copy = livekit_ffi::create_ice_candidate(mid, index, line);
        // A candidate whose target is gone, or whose text does not parse, is dropped silently.
        if (!pc || !copy) return;
        // Nobody waits for this result, so the context carries a plain 0 and the callback ignores
        // the error.
        pc->add_ice_candidate(*copy, pc_ffi::PeerContext::make(0), [](pc_ffi::PeerContextBox, RtcError) {});
      });
    };
  };
  a.events->rec.update([&] { a.events->forward_candidate = forward_to(b.courier, b.pc); });
  b.events->rec.update([&] { b.events->forward_candidate = forward_to(a.courier, a.pc); });
}

// Runs the whole exchange, each step blocking until its completion, and returns false at the first
// one that fails. The options shape the offer alone; the answer uses the defaults.
bool negotiate(Peer& offerer, Peer& answerer, const livekit_ffi::RtcOfferAnswerOptions& options) {
  auto offer = create_offer(*offerer.pc, options);
  if (!offer) return false;
  // Cloned before set_local takes the original, since both sides need a description of their own.
  auto offer_copy = (*offer)->clone();
  if (!set_local(*offerer.pc, std::move(*offer)).ok()) return false;
  if (!set_remote(*answerer.pc, std::move(offer_copy)).ok()) return false;
  auto answer = create_answer(*answerer.pc);
  if (!answer) return false;
  auto answer_copy = (*answer)->clone();
  if (!set_local(*answerer.pc, std::move(*answer)).ok()) return false;
  return set_remote(*offerer.pc, std::move(answer_copy)).ok();
}

// Copies by length, so no terminator is added and an embedded NUL is kept.
std::vector<uint8_t> bytes(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

}  // namespace bridge_test
