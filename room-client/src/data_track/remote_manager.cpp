/*
 * One coroutine tracks what other participants publish, subscribes on request, and turns incoming
 * packets into frames for the listeners. A subscribe call waits on a one-shot reply until the
 * server's handle table names its track, the track goes away or the deadline passes. Packets are
 * then routed from handle to sid to track, assembled, decrypted if the track is encrypted, and
 * offered to each listener's bounded queue. The application's objects reach the coroutine through
 * its input channel and share with it just a link holding that channel's sender and an atomic
 * published flag.
 */
#include "data_track/remote_manager.h"

#include <map>
#include <set>

#include <fmt/format.h>

#include "zorv_rt/log.h"
#include "zorv_rt/select.h"
#include "zorv_rt/time.h"

namespace livekit::data_track {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "livekit::data_track::remote";
}  // namespace

// Shared by the manager, the track's handles and its subscriptions.
struct RemoteInputLink {
  explicit RemoteInputLink(zorv_rt::mpsc::Sender<RemoteInput> in) : inputs(std::move(in)) {}
  const zorv_rt::mpsc::Sender<RemoteInput> inputs;
  // Starts true because a link is created when its track is announced. It is set to false once and
  // never back; a track announced anew gets a new link.
  std::atomic<bool> published{true};
};

DataTrackSubscription::DataTrackSubscription(std::string sid, std::uint64_t id,
                                             zorv_rt::mpsc::Receiver<DataTrackFrame> frames,
                                             std::shared_ptr<RemoteInputLink> link)
    : sid_(std::move(sid)), id_(id), frames_(std::move(frames)), link_(std::move(link)) {}

DataTrackSubscription::~DataTrackSubscription() {
  // A destructor cannot co_await, hence the non-waiting try_send below.
  if (!link_) return;  // moved from
  // Without room in the manager's channel the manager still notices at the next frame that
  // nobody reads this subscription.
  (void)link_->inputs.try_send(RemoteInput{remote_input::Unsubscribe{sid_, id_}});
}

bool RemoteDataTrack::is_published() const { return link_->published.load(); }

asio::awaitable<SubscribeResult> RemoteDataTrack::subscribe() const {
  // A shortcut only: the track can still go away before the manager reads the input, so
  // start_subscription looks it up again.
  if (!link_->published.load()) co_return std::unexpected(SubscribeError{SubscribeError::Kind::Unpublished});
  auto [reply_tx, reply_rx] = zorv_rt::oneshot::channel<SubscribeResult>();
  RemoteInput input{remote_input::Subscribe{info_->sid, std::move(reply_tx)}};
  auto sent = co_await link_->inputs.send(std::move(input));
  if (!sent) co_return std::unexpected(SubscribeError{SubscribeError::Kind::Closed});
  auto answer = co_await reply_rx.recv();
  // The reply sender was destroyed without an answer.
  if (!answer) co_return std::unexpected(SubscribeError{SubscribeError::Kind::Closed});
  co_return std::move(*answer);
}

namespace {

class RemoteManager {
 public:
  RemoteManager(RemoteManagerOptions options, zorv_rt::mpsc::Sender<RemoteInput> inputs,
                zorv_rt::mpsc::Sender<RemoteOutput> outputs)
      : options_(std::move(options)), inputs_(std::move(inputs)), outputs_(std::move(outputs)) {
    // With a counter object always present, drop() and packet_received() can count without a null
    // check.
    if (!options_.stats) options_.stats = std::make_shared<RemoteTrackStats>();
  }

  // Inputs are handled strictly one after another, so references into tracks_ stay good while a
  // handler is suspended in emit.
  asio::awaitable<void> run(zorv_rt::mpsc::Receiver<RemoteInput>& rx) {
    for (;;) {
      auto next = earliest_deadline();
      auto deadline = zorv_rt::when(next.has_value(), zorv_rt::Deadline(next.value_or(zorv_rt::Instant())));
      auto ready = co_await zorv_rt::select(rx, deadline);
      if (ready.index() == 1) {
        co_await expire_subscribes();
        continue;
      }
      auto& input = std::get<0>(ready);
      if (!input || std::holds_alternative<remote_input::Shutdown>(*input)) break;
      co_await handle(std::move(*input));
    }
    shut_down();
  }

 private:
  struct Listener {
    std::uint64_t id = 0;
    zorv_rt::mpsc::Sender<DataTrackFrame> frames;
  };
  // Holds both ends of the frame channel until the server assigns a handle: the sender then
  // becomes a Listener and the receiver goes to the caller inside the subscription.
  struct Waiting {
    std::uint64_t id = 0;
    zorv_rt::mpsc::Sender<DataTrackFrame> frames;
    zorv_rt::mpsc::Receiver<DataTrackFrame> receiver;
    zorv_rt::oneshot::Sender<SubscribeResult> reply;
    zorv_rt::Instant deadline;
  };
  struct Track {
    std::shared_ptr<const DataTrackInfo> info;
    std::shared_ptr<RemoteInputLink> link;
    std::vector<Listener> listeners;
    std::vector<Waiting> waiting;
    // Empty until a handle table names this track, and again after an engine restart.
    std::optional<Handle> handle;
    FrameAssembler assembler;
    // Waiting callers count too, so a second subscribe made before the first is answered sends no
    // second request.
    bool subscribed() const { return !listeners.empty() || !waiting.empty(); }
  };

  // Scans every waiting caller of every track; the result is empty when nobody waits, and then
  // run() has no deadline to watch.
  std::optional<zorv_rt::Instant> earliest_deadline() const {
    std::optional<zorv_rt::Instant> at;
    for (auto& [sid, t] : tracks_)
      for (auto& w : t.waiting)
        if (!at || w.deadline < *at) at = w.deadline;
    return at;
  }

  asio::awaitable<void> emit(RemoteOutput output) { (void)co_await outputs_.send(std::move(output)); }

  asio::awaitable<void> handle(RemoteInput input) {
    if (auto* subscribe = std::get_if<remote_input::Subscribe>(&input)) {
      co_await start_subscription(std::move(*subscribe));
    } else if (auto* engine = std::get_if<remote_input::FromEngine>(&input)) {
      if (auto* update = std::get_if<engine_input::ParticipantTracks>(&engine->input)) {
        co_await participants_changed(*update);
      } else if (auto* table = std::get_if<engine_input::SubscriberHandles>(&engine->input)) {
        handles_changed(*table);
      } else if (auto* packet = std::get_if<engine_input::PacketReceived>(&engine->input)) {
        packet_received(packet->bytes);
      }
    } else if (auto* unsubscribe = std::get_if<remote_input::Unsubscribe>(&input)) {
      auto it = tracks_.find(unsubscribe->sid);
      if (it == tracks_.end()) co_return;
      auto& t = it->second;
      const bool was = t.subscribed();
      std::erase_if(t.listeners, [&](const Listener& l) { return l.id == unsubscribe->id; });
      co_await end_if_unheard(unsubscribe->sid, was);
    } else if (std::holds_alternative<remote_input::EngineRestarted>(input)) {
      // The new session's server knows none of our subscriptions: ask again.
      handle_table_.clear();
      for (auto& [sid, t] : tracks_) {
        // Handles belong to the old session, so packets find no track until a new table arrives.
        // Listeners and waiting callers stay in place, and the waiting ones keep their original
        // deadlines.
        t.handle.reset();
        if (!t.subscribed()) continue;
        RemoteOutput out{remote_output::SubscriptionUpdate{sid, true}};
        co_await emit(std::move(out));
      }
    }
  }

  // Tells the server to stop when the last listener of a subscribed track went.
  asio::awaitable<void> end_if_unheard(const std::string& sid, bool was_subscribed) {
    auto it = tracks_.find(sid);
    if (it == tracks_.end() || !was_subscribed || it->second.subscribed()) co_return;
    RemoteOutput out{remote_output::SubscriptionUpdate{sid, false}};
    co_await emit(std::move(out));
  }

  asio::awaitable<void> start_subscription(remote_input::Subscribe subscribe) {
    auto it = tracks_.find(subscribe.sid);
    if (it == tracks_.end()) {
      (void)std::move(subscribe.reply).send(std::unexpected(SubscribeError{SubscribeError::Kind::Unpublished}));
      co_return;
    }
    auto& t = it->second;
    const bool was = t.subscribed();
    // The capacity is fixed here; once a reader falls that many frames behind, further frames are
    // skipped for it alone.
    auto [tx, rx] = zorv_rt::mpsc::channel<DataTrackFrame>(options_.subscription_buffer);
    // Ids are unique across all tracks of this manager, so an Unsubscribe cannot hit another
    // listener.
    const std::uint64_t id = next_id_++;
    if (t.handle) {
      t.listeners.push_back(Listener{id, tx});
      (void)std::move(subscribe.reply).send(SubscribeResult(DataTrackSubscription(subscribe.sid, id, std::move(rx), t.link)));
      co_return;
    }
    t.waiting.push_back(Waiting{id, std::move(tx), std::move(rx), std::move(subscribe.reply),
                                zorv_rt::now() + options_.subscribe_timeout});
    // Only the first caller sends the request. Later ones just join the waiting list and are all
    // answered by the same table.
    if (!was) {
      RemoteOutput out{remote_output::SubscriptionUpdate{subscribe.sid, true}};
      co_await emit(std::move(out));
    }
  }

  asio::awaitable<void> expire_subscribes() {
    const auto now = zorv_rt::now();
    // Collected here and acted on after the scan, because end_if_unheard looks the track up again
    // and may suspend. The flag is the state before the erasures, so a stop request goes out only
    // when the last interest in the track has just timed out.
    std::vector<std::pair<std::string, bool>> touched;
    for (auto& [sid, t] : tracks_) {
      const bool was = t.subscribed();
      bool any = false;
      for (auto w = t.waiting.begin(); w != t.waiting.end();) {
        // A deadline equal to now counts as expired, so the same one does not wake the loop again.
        if (w->deadline <= now) {
          (void)std::move(w->reply).send(std::unexpected(SubscribeError{SubscribeError::Kind::Timeout}));
          w = t.waiting.erase(w);
          any = true;
        } else {
          ++w;
        }
      }
      if (any) touched.emplace_back(sid, was);
    }
    for (auto& [sid, was] : touched) co_await end_if_unheard(sid, was);
  }

  // Compares each participant's new list with the sids remembered for it: missing ones are
  // announced as unpublished first, then new ones as published. If A, B were known and B, C
  // arrive, A goes, B is left alone and C is added.
  asio::awaitable<void> participants_changed(const engine_input::ParticipantTracks& update) {
    for (const auto& p : update.participants) {
      // The whole list: a participant that left lists none.
      const auto tracks = published_tracks(p);
      std::set<std::string> now;
      for (const auto& t : tracks) now.insert(t.sid);
      // Tracks the participant no longer publishes.
      auto& known = by_identity_[p.identity];
      for (auto it = known.begin(); it != known.end();) {
        if (now.contains(*it)) {
          ++it;
          continue;
        }
        // Copied because the erase destroys the string the iterator points to, and the sid is
        // still needed twice.
        std::string sid = *it;
        it = known.erase(it);
        unpublished(sid);
        RemoteOutput out{remote_output::TrackUnpublished{sid}};
        co_await emit(std::move(out));
      }
      if (tracks.empty()) {
        by_identity_.erase(p.identity);
        continue;
      }
      for (const auto& info : tracks) {
        // The second test also skips a sid already registered under another identity, so one sid
        // never gets two Track entries.
        if (known.contains(info.sid) || tracks_.contains(info.sid)) continue;
        known.insert(info.sid);
        Track t;
        t.info = std::make_shared<const DataTrackInfo>(info);
        t.link = std::make_shared<RemoteInputLink>(inputs_);
        t.assembler = FrameAssembler(options_.limits);
        // The application's object takes its shares of info and link before the Track is moved
        // into the map.
        RemoteDataTrack track(t.info, t.link);
        tracks_.emplace(info.sid, std::move(t));
        RemoteOutput out{remote_output::TrackPublished{std::move(track)}};
        co_await emit(std::move(out));
      }
    }
  }

  void unpublished(const std::string& sid) {
    auto it = tracks_.find(sid);
    if (it == tracks_.end()) return;
    auto& t = it->second;
    // Cleared before the waiting callers are answered, so one that retries at once is refused
    // without a trip through the channel.
    t.link->published = false;
    for (auto& w : t.waiting)
      (void)std::move(w.reply).send(std::unexpected(SubscribeError{SubscribeError::Kind::Unpublished}));
    if (t.handle) handle_table_.erase(*t.handle);
    tracks_.erase(it);  // the listeners' senders go with it: their subscriptions end
  }

  // The table replaces the previous one completely: a track it does not name loses its handle but
  // keeps its listeners, who get nothing until a later table names it.
  void handles_changed(const engine_input::SubscriberHandles& table) {
    handle_table_.clear();
    for (auto& [sid, t] : tracks_) t.handle.reset();
    for (const auto& [handle, published] : table.handles) {
      const std::string& sid = published.track_sid;
      auto it = tracks_.find(sid);
      if (it == tracks_.end()) continue;
      auto& t = it->second;
      if (t.handle != handle) t.assembler = FrameAssembler(options_.limits);
      t.handle = handle;
      handle_table_[handle] = sid;
      // Each waiting caller becomes a listener and gets its receiver. Clearing the list afterwards
      // also removes their deadlines, so none of them can time out later.
      for (auto& w : t.waiting) {
        t.listeners.push_back(Listener{w.id, std::move(w.frames)});
        (void)std::move(w.reply).send(SubscribeResult(DataTrackSubscription(sid, w.id, std::move(w.receiver), t.link)));
      }
      t.waiting.clear();
    }
  }

  void drop(std::string_view why) {
    auto n = ++options_.stats->packets_dropped;
    // A peer that sends garbage must not flood the log.
    if (n <= 20 || n % 1000 == 0)
      zorv_rt::logger(kTarget)->warn("dropped data track packet: {} ({} dropped so far)", why, n);
  }

  // Every failure goes through drop(), which counts and logs it; a packet that merely leaves its
  // frame incomplete returns quietly and is not a drop.
  void packet_received(const std::vector<std::uint8_t>& bytes) {
    auto header = read_header(bytes);
    if (!header) return drop(header.error());
    auto at = handle_table_.find(header->handle);
    if (at == handle_table_.end()) return drop(fmt::format("no subscribed data track has handle {}", header->handle));
    auto it = tracks_.find(at->second);
    if (it == tracks_.end()) return drop(fmt::format("no subscribed data track has handle {}", header->handle));
    auto& t = it->second;
    auto assembled = t.assembler.push(*header, bytes);
    if (!assembled) return drop(assembled.error());
    if (!*assembled) return;
    WireFrame& wire = **assembled;
    DataTrackFrame frame;
    frame.user_timestamp = wire.user_timestamp;
    // The track's announced setting decides, not the packet's flag: a clear frame on an encrypted
    // track and an encrypted frame on a clear one are both dropped.
    if (t.info->encrypted) {
      if (!wire.cipher) return drop(fmt::format("a clear frame on encrypted data track {}", t.info->sid));
      if (!options_.decrypt) return drop(fmt::format("no key to open encrypted data track {}", t.info->sid));
      SealedFrame sealed{std::move(wire.payload), std::move(wire.cipher->iv), wire.cipher->key_index};
      auto opened = options_.decrypt(sealed, t.info->publisher_identity);
      if (!opened) return drop(opened.error());
      frame.payload = std::move(*opened);
    } else {
      if (wire.cipher) return drop(fmt::format("an encrypted frame on clear data track {}", t.info->sid));
      frame.payload = std::move(wire.payload);
    }
    // Counted once per completed frame, however many listeners there are, even none.
    ++options_.stats->frames_delivered;
    for (auto l = t.listeners.begin(); l != t.listeners.end();) {
      // A full queue loses this frame for that listener only; the listener stays and is offered
      // the next one. Nothing waits here, so a slow reader cannot hold up the others.
      auto sent = l->frames.try_send(frame);
      if (!sent && sent.error().kind == zorv_rt::TrySendError<DataTrackFrame>::Kind::closed) {
        l = t.listeners.erase(l);  // its reader is gone; the Unsubscribe input ends the rest
        continue;
      }
      ++l;
    }
  }

  // Waiting callers hear Closed, and dropping the tracks destroys the listeners' senders. The
  // cleared flags make later subscribe() calls fail at once with Unpublished.
  void shut_down() {
    for (auto& [sid, t] : tracks_) {
      t.link->published = false;
      for (auto& w : t.waiting)
        (void)std::move(w.reply).send(std::unexpected(SubscribeError{SubscribeError::Kind::Closed}));
    }
    tracks_.clear();
    handle_table_.clear();
  }

  RemoteManagerOptions options_;
  zorv_rt::mpsc::Sender<RemoteInput> inputs_;
  zorv_rt::mpsc::Sender<RemoteOutput> outputs_;
  std::map<std::string, Track> tracks_;                        // by sid
  std::map<std::string, std::set<std::string>> by_identity_;  // publisher identity to its track sids
  // The reverse of Track::handle; whatever changes one must change the other, or packets are
  // routed to a track that no longer has the handle.
  std::map<Handle, std::string> handle_table_;                // subscriber handle to sid
  std::uint64_t next_id_ = 1;
};

}  // namespace

asio::awaitable<void> run_remote_manager(RemoteManagerOptions options, zorv_rt::mpsc::Receiver<RemoteInput> input_rx,
                                         zorv_rt::mpsc::Sender<RemoteInput> inputs,
                                         zorv_rt::mpsc::Sender<RemoteOutput> outputs) {
  // The manager and the receiver live in this coroutine's frame for the whole run, so run() can
  // borrow the receiver.
  RemoteManager manager(std::move(options), std::move(inputs), std::move(outputs));
  co_await manager.run(input_rx);
}

}  // namespace livekit::data_track
