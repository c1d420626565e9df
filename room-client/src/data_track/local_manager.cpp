/*
 * A single coroutine reads inputs from a channel and owns two maps of publications: those awaiting
 * the server's answer and those it accepted. A publish call sends its options with a one-shot
 * reply; the manager picks a handle, emits a request, and a later engine input or a deadline
 * settles that reply. Pushing a frame bypasses the coroutine: the caller seals, cuts and queues it
 * through the state object shared with the manager. That state's mutex guards the fields that
 * change after it is shared, while the maps are touched by the coroutine alone.
 */
#include "data_track/local_manager.h"

#include <fmt/format.h>

#include "zorv_rt/log.h"
#include "zorv_rt/select.h"
#include "zorv_rt/time.h"

namespace livekit::data_track {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "livekit::data_track::local";
lp::Encryption::Type encryption_of(bool encrypted) {
  return encrypted ? lp::Encryption::Type::Gcm : lp::Encryption::Type::None;
}
}  // namespace

// Shared by the manager and every copy of the track's handle.
struct LocalTrackState {
  LocalTrackState(Handle h, zorv_rt::mpsc::Sender<LocalInput> in, zorv_rt::mpsc::Sender<LocalOutput> out,
                  const LocalManagerOptions& o)
      : handle(h), inputs(std::move(in)), outputs(std::move(out)), encrypt(o.encrypt),
        max_packet_size(o.max_packet_size), max_frame_bytes(o.max_frame_bytes) {}
  // The const members are fixed at construction, so try_push can read them before it takes the
  // mutex.
  const Handle handle;
  const zorv_rt::mpsc::Sender<LocalInput> inputs;
  const zorv_rt::mpsc::Sender<LocalOutput> outputs;
  const FrameEncryptor encrypt;
  const std::size_t max_packet_size;
  const std::size_t max_frame_bytes;

  mutable std::mutex mutex;  // orders the packets of concurrent pushes
  DataTrackInfo info;
  bool published = false;
  // Counts packets, not frames: a frame of three packets moves it from 10 to 13 while frame_number
  // moves by one. Both are unsigned and wrap to 0.
  std::uint16_t sequence = 0;
  std::uint32_t frame_number = 0;
};

// Returns a copy made under the lock, because the sid is written when the server accepts the track
// and again when it accepts it after a restart.
DataTrackInfo LocalDataTrack::info() const {
  std::lock_guard lock(state_->mutex);
  return state_->info;
}

bool LocalDataTrack::is_published() const {
  std::lock_guard lock(state_->mutex);
  return state_->published;
}

std::expected<void, PushFrameError> LocalDataTrack::try_push(DataTrackFrame frame) const {
  auto& s = *state_;
  // The limit applies to the payload as handed in, before sealing can change its length.
  if (frame.payload.size() > s.max_frame_bytes)
    return std::unexpected(PushFrameError{PushFrameError::Kind::TooLarge,
                                          fmt::format("a frame of {} bytes exceeds the limit of {} bytes",
                                                      frame.payload.size(), s.max_frame_bytes)});
  WireFrame wire;
  wire.user_timestamp = frame.user_timestamp;
  // Sealing happens before the lock is taken, so concurrent pushes can be inside the encryptor at
  // the same time, and frames are numbered by who locks first, not by who called first.
  if (s.encrypt) {
    auto sealed = s.encrypt(frame.payload);
    if (!sealed) return std::unexpected(PushFrameError{PushFrameError::Kind::Encryption, sealed.error()});
    // packetize writes a field of exactly kIvSize bytes and would cut or zero-fill any other
    // length, leaving the receiver an IV that does not match the cipher text.
    if (sealed->iv.size() != kIvSize)
      return std::unexpected(PushFrameError{PushFrameError::Kind::Encryption,
                                            fmt::format("unexpected IV length: {}", sealed->iv.size())});
    wire.payload = std::move(sealed->data);
    wire.cipher = FrameCipher{sealed->key_index, std::move(sealed->iv)};
  } else {
    wire.payload = std::move(frame.payload);
  }
  // Numbering, cutting and queueing form one step under the lock; otherwise packets of two pushes
  // could enter the queue out of sequence order. A push that saw published set has also queued its
  // packets before unpublish() can clear the flag.
  std::lock_guard lock(s.mutex);
  if (!s.published) return std::unexpected(PushFrameError{PushFrameError::Kind::NotPublished, {}});
  // packetize advances this copy, and the state takes it over only once the packets are queued. A
  // refused frame so leaves no gap: if a three-packet frame at sequence 10 finds the queue full,
  // the next frame still starts at 10.
  std::uint16_t sequence = s.sequence;
  auto packets = packetize(wire, s.handle, s.frame_number, sequence, s.max_packet_size);
  auto queued = s.outputs.try_send(LocalOutput{local_output::FramePackets{std::move(packets)}});
  if (!queued) {
    // A closed queue is final and is reported as NotPublished; a full one may have room for a
    // later frame.
    if (queued.error().kind == zorv_rt::TrySendError<LocalOutput>::Kind::closed)
      return std::unexpected(PushFrameError{PushFrameError::Kind::NotPublished, {}});
    return std::unexpected(PushFrameError{PushFrameError::Kind::QueueFull, {}});
  }
  s.sequence = sequence;
  ++s.frame_number;
  return {};
}

asio::awaitable<void> LocalDataTrack::unpublish() const {
  {
    // The guard's scope ends before the co_await, so the mutex is not held across a suspension. Of
    // several callers, only the one that clears the flag goes on to send the input.
    std::lock_guard lock(state_->mutex);
    if (!state_->published) co_return;
    state_->published = false;
  }
  LocalInput input{local_input::Unpublish{state_->handle}};
  (void)co_await state_->inputs.send(std::move(input));
}

namespace {

class LocalManager {
 public:
  LocalManager(LocalManagerOptions options, zorv_rt::mpsc::Sender<LocalInput> inputs,
               zorv_rt::mpsc::Sender<LocalOutput> outputs)
      : options_(std::move(options)), inputs_(std::move(inputs)), outputs_(std::move(outputs)) {}

  // Each input is handled to its end before the next is read, so the handlers may keep iterators
  // and references into the maps across their own co_awaits. Starting a second handler in parallel
  // would break that.
  asio::awaitable<void> run(zorv_rt::mpsc::Receiver<LocalInput>& rx) {
    for (;;) {
      auto next = earliest_deadline();
      // With no publish pending there is no deadline, and the default Instant merely fills the
      // argument.
      auto deadline = zorv_rt::when(next.has_value(), zorv_rt::Deadline(next.value_or(zorv_rt::Instant())));
      auto ready = co_await zorv_rt::select(rx, deadline);
      if (ready.index() == 1) {
        co_await expire_publishes();
        continue;
      }
      auto& input = std::get<0>(ready);
      if (!input || std::holds_alternative<local_input::Shutdown>(*input)) break;
      co_await handle(std::move(*input));
    }
    shut_down();
  }

 private:
  struct Pending {
    std::shared_ptr<LocalTrackState> state;
    DataTrackOptions options;
    zorv_rt::oneshot::Sender<PublishResult> reply;
    // Set before the request is emitted, so time spent waiting for room in the output channel
    // counts against the publish timeout.
    zorv_rt::Instant deadline;
  };

  std::optional<zorv_rt::Instant> earliest_deadline() const {
    std::optional<zorv_rt::Instant> at;
    for (auto& [h, p] : pending_)
      if (!at || p.deadline < *at) at = p.deadline;
    return at;
  }

  asio::awaitable<void> emit(LocalOutput output) { (void)co_await outputs_.send(std::move(output)); }

  // Walks the handles 1 to 65535 in a circle, skipping 0, which read_header rejects. The cursor
  // moves on after each pick, so a released handle is not reused until the circle comes round.
  // After 65535 tries every handle has been seen in use and the result is empty.
  std::optional<Handle> next_handle() {
    for (std::uint32_t tries = 0; tries < 0xffff; ++tries) {
      Handle h = next_handle_;
      next_handle_ = next_handle_ == 0xffff ? 1 : static_cast<Handle>(next_handle_ + 1);
      if (!pending_.contains(h) && !published_.contains(h)) return h;
    }
    return std::nullopt;
  }

  asio::awaitable<void> handle(LocalInput input) {
    if (auto* publish = std::get_if<local_input::Publish>(&input)) {
      co_await start_publish(std::move(*publish));
    } else if (auto* engine = std::get_if<local_input::FromEngine>(&input)) {
      co_await from_engine(std::move(engine->input));
    } else if (auto* query = std::get_if<local_input::PublishedTracks>(&input)) {
      std::vector<lp::DataTrackInfo> list;
      for (auto& [h, state] : published_) {
        std::lock_guard lock(state->mutex);
        list.push_back(to_protocol(state->info));
      }
      (void)std::move(query->reply).send(std::move(list));
    } else if (auto* unpublish = std::get_if<local_input::Unpublish>(&input)) {
      // Nothing is erased when the server already ended the track or refused it after a restart,
      // and then no request is sent.
      if (published_.erase(unpublish->handle) > 0) {
        LocalOutput out_{local_output::UnpublishRequest{unpublish->handle}};
        co_await emit(std::move(out_));
      }
    } else if (std::holds_alternative<local_input::EngineRestarted>(input)) {
      // The new session's server knows none of our tracks: publish them again, same handles.
      for (auto& [h, state] : published_) {
        // The info is copied so that the lock is released before emit can suspend. The server's
        // answer then finds the handle in published_ and only renews the sid.
        DataTrackInfo info;
        {
          std::lock_guard lock(state->mutex);
          info = state->info;
        }
        LocalOutput again{
            local_output::PublishRequest{h, info.name, encryption_of(info.encrypted), info.frame_encoding, info.schema}};
        co_await emit(std::move(again));
      }
    }
  }

  asio::awaitable<void> start_publish(local_input::Publish publish) {
    if (publish.options.name.empty()) {
      (void)std::move(publish.reply).send(std::unexpected(PublishError{PublishError::Kind::InvalidName, {}}));
      co_return;
    }
    auto handle = next_handle();
    if (!handle) {
      (void)std::move(publish.reply).send(std::unexpected(PublishError{PublishError::Kind::LimitReached, {}}));
      co_return;
    }
    auto state = std::make_shared<LocalTrackState>(*handle, inputs_, outputs_, options_);
    state->info.name = publish.options.name;
    state->info.handle = *handle;
    state->info.encrypted = static_cast<bool>(options_.encrypt);
    state->info.frame_encoding = publish.options.frame_encoding;
    state->info.schema = publish.options.schema;
    // Built before the pending entry, because creating that entry moves both the state and the
    // options away.
    local_output::PublishRequest request{*handle, publish.options.name, encryption_of(state->info.encrypted),
                                         publish.options.frame_encoding, publish.options.schema};
    pending_.emplace(*handle, Pending{std::move(state), std::move(publish.options), std::move(publish.reply),
                                      zorv_rt::now() + options_.publish_timeout});
    {
      LocalOutput out_{std::move(request)};
      co_await emit(std::move(out_));
    }
  }

  asio::awaitable<void> from_engine(EngineLocalInput input) {
    auto log = zorv_rt::logger(kTarget);
    if (auto* accepted = std::get_if<engine_input::Published>(&input)) {
      const auto handle = static_cast<Handle>(accepted->info.pub_handle);
      if (auto it = pending_.find(handle); it != pending_.end()) {
        // The entry is moved out before the erase, since erasing invalidates the iterator.
        Pending p = std::move(it->second);
        pending_.erase(it);
        {
          // The sid and the flag must be set before the reply goes out: the caller may push as
          // soon as it holds the track.
          std::lock_guard lock(p.state->mutex);
          p.state->info.sid = accepted->info.sid;
          p.state->published = true;
        }
        published_.emplace(handle, p.state);
        if (!std::move(p.reply).send(PublishResult(LocalDataTrack(p.state)))) {
          // Nobody waits for the track any more: take it down again.
          published_.erase(handle);
          {
      LocalOutput out_{local_output::UnpublishRequest{handle}};
      co_await emit(std::move(out_));
    }
        }
      } else if (auto known = published_.find(handle); known != published_.end()) {
        std::lock_guard lock(known->second->mutex);
        known->second->info.sid = accepted->info.sid;  // published again after a restart
      } else {
        log->warn("publish data track response for unknown handle {}", handle);
      }
    } else if (auto* refused = std::get_if<engine_input::PublishRefused>(&input)) {
      // A refusal either answers a caller still waiting or ends a track that was being published
      // again. In the second case nobody awaits a reply, so the owner learns of it through
      // is_published() or a NotPublished push.
      if (auto it = pending_.find(refused->handle); it != pending_.end()) {
        (void)std::move(it->second.reply).send(std::unexpected(publish_error_of(*refused)));
        pending_.erase(it);
      } else if (auto known = published_.find(refused->handle); known != published_.end()) {
        // The name is read without the lock: it is written before the state is shared, and of the
        // info only the sid changes later.
        log->warn("data track {:?} could not be published again: {}", known->second->info.name,
                  publish_error_of(*refused).to_string());
        mark_unpublished(*known->second);
        published_.erase(known);
      }
    } else if (auto* gone = std::get_if<engine_input::Unpublished>(&input)) {
      // The server ended this one itself, so no unpublish request goes back.
      if (auto known = published_.find(gone->handle); known != published_.end()) {
        mark_unpublished(*known->second);
        published_.erase(known);
      }
    }
  }

  asio::awaitable<void> expire_publishes() {
    // One reading of the clock serves the whole pass. A deadline equal to it counts as expired.
    // Handles are collected first because the second loop removes entries from the map being
    // scanned.
    const auto now = zorv_rt::now();
    std::vector<Handle> expired;
    for (auto& [h, p] : pending_)
      if (p.deadline <= now) expired.push_back(h);
    for (auto h : expired) {
      auto node = pending_.extract(h);
      (void)std::move(node.mapped().reply).send(std::unexpected(PublishError{PublishError::Kind::Timeout, {}}));
      // A late acceptance must not leave a track published that nobody holds.
      {
      LocalOutput out_{local_output::UnpublishRequest{h}};
      co_await emit(std::move(out_));
    }
    }
  }

  static void mark_unpublished(LocalTrackState& state) {
    std::lock_guard lock(state.mutex);
    state.published = false;
  }

  // Answers the waiting callers and marks every accepted track, so handles the application still
  // holds refuse further frames. No unpublish requests are sent from here.
  void shut_down() {
    for (auto& [h, p] : pending_)
      (void)std::move(p.reply).send(std::unexpected(PublishError{PublishError::Kind::Closed, {}}));
    pending_.clear();
    for (auto& [h, state] : published_) mark_unpublished(*state);
    published_.clear();
  }

  LocalManagerOptions options_;
  zorv_rt::mpsc::Sender<LocalInput> inputs_;
  zorv_rt::mpsc::Sender<LocalOutput> outputs_;
  // A handle is in at most one of these two maps: acceptance moves it from pending_ to published_.
  std::map<Handle, Pending> pending_;
  std::map<Handle, std::shared_ptr<LocalTrackState>> published_;
  Handle next_handle_ = 1;
};

}  // namespace

asio::awaitable<void> run_local_manager(LocalManagerOptions options, zorv_rt::mpsc::Receiver<LocalInput> input_rx,
                                        zorv_rt::mpsc::Sender<LocalInput> inputs,
                                        zorv_rt::mpsc::Sender<LocalOutput> outputs) {
  // The manager and the receiver both live in this coroutine's frame, which is why run() can take
  // the receiver by reference.
  LocalManager manager(std::move(options), std::move(inputs), std::move(outputs));
  co_await manager.run(input_rx);
}

// `inputs` is taken by reference and must stay alive until the send has finished. There is no
// timeout here; the manager's deadline bounds the wait for an answer.
asio::awaitable<PublishResult> publish_data_track(const zorv_rt::mpsc::Sender<LocalInput>& inputs,
                                                  DataTrackOptions options) {
  auto [reply_tx, reply_rx] = zorv_rt::oneshot::channel<PublishResult>();
  LocalInput input{local_input::Publish{std::move(options), std::move(reply_tx)}};
  auto sent = co_await inputs.send(std::move(input));
  if (!sent) co_return std::unexpected(PublishError{PublishError::Kind::Closed, {}});
  // An empty result means the reply sender was destroyed without an answer, which is reported like
  // a closed channel.
  auto answer = co_await reply_rx.recv();
  if (!answer) co_return std::unexpected(PublishError{PublishError::Kind::Closed, {}});
  co_return std::move(*answer);
}

}  // namespace livekit::data_track
