/*
 * Joins a room through the engine, runs the room's background tasks and takes everything down
 * again. `connect` retries the engine, builds the room from the join response, queues the first
 * events and then spawns the tasks, which hold the room weakly or not at all. The task handles in
 * tasks_ also mark the room as open: whoever takes them out in `close_inner` does the teardown,
 * once. A disconnect not asked for by the client goes through `handle_disconnected`, which starts
 * that same teardown in a task of its own. The getters return copies made under the mutex of the
 * data they read.
 */
#include "room/room.h"

#include "room/e2ee/engine_data_cryptor.h"
#include "room/sid.h"
#include "zorv_rt/log.h"
#include "zorv_rt/runtime.h"

namespace livekit::room {

namespace lp = livekit_protocol;
using rtc_engine::EngineError;
using rtc_engine::RtcEngine;

namespace {

auto& log() {
  static auto logger = zorv_rt::logger("livekit::room");
  return logger;
}

// A token the server refused: trying it again cannot succeed.
bool is_refused_token(const EngineError& e) {
  // Only a signal error with status 401 or 403 counts; a 503, or an error of another kind, leaves
  // the retries running.
  auto* s = std::get_if<EngineError::Signal>(&e.value());
  return s && (s->error.status() == 401 || s->error.status() == 403);
}

// Keeps the room's count of running tasks true however the task ends.
struct LiveTask {
  // Only the subtraction happens here: whoever spawns the task must have added it to the count
  // beforehand. The count is shared, so a task ending after the room is gone can still lower it.
  explicit LiveTask(std::shared_ptr<std::atomic<int>> c) : count(std::move(c)) {}
  ~LiveTask() { count->fetch_sub(1); }
  std::shared_ptr<std::atomic<int>> count;
};

}  // namespace

std::shared_ptr<RpcTransport> make_room_rpc_transport(const std::shared_ptr<Room>& room);

Room::Room(std::shared_ptr<RtcEngine> engine, RoomOptions options, LocalParticipant local, e2ee::E2eeManager e2ee)
    : options_(std::move(options)), engine_(std::move(engine)), local_(std::move(local)), e2ee_(std::move(e2ee)) {
  rpc_.server = std::make_shared<RpcServer>();
  rpc_.client = std::make_shared<RpcClient>();
  // Read from the member, since the parameter was moved from in the initializer list. The
  // transport is still unset here, because it needs a shared pointer to the finished room.
  rpc_.slots = std::make_shared<RpcHandlerSlots>(options_.rpc.max_running_handlers);
  rpc_.limits = options_.rpc;
}

Room::~Room() {
  (void)closing_.send_replace(true);
  // A room dropped without close still stops its tasks; they hold it only weakly.
  if (tasks_) {
    (void)tasks_->close_signal.send(true);
    // A destructor cannot await the tasks as `close_inner` does, so it aborts them. After a close
    // tasks_ is empty and this is skipped.
    for (auto& h : tasks_->handles) h.abort();
  }
}

boost::asio::awaitable<std::expected<Room::Connected, RoomError>> Room::connect(std::string url, std::string token,
                                                                               RoomOptions options) {
  // The newer encryption option wins and also covers data packets; the older one is media only.
  const bool data_encryption = options.encryption.has_value();
  std::optional<E2eeOptions> chosen = options.encryption ? std::move(options.encryption) : std::move(options.e2ee);
  // An optional that was moved from still reports a value, so both are reset before the options
  // are stored in the room.
  options.encryption.reset();
  options.e2ee.reset();
  // Without a factory of its own the room shares the process's runtime with its engine's sessions.
  std::shared_ptr<rtc_engine::LkRuntime> runtime;
  auto factory = options.engine.session.factory;
  if (!factory) {
    runtime = rtc_engine::LkRuntime::instance();
    factory = runtime->pc_factory();
  }
  // Made before the engine connects, because the engine's options need its cryptor. The same
  // factory goes to the local participant further down.
  e2ee::E2eeManager e2ee(std::move(chosen), data_encryption, factory);
  // The engine seals published data and opens encrypted data through the room's keys.
  options.engine.session.cryptor = e2ee::engine_data_cryptor(e2ee);

  std::optional<RtcEngine::Connected> engine;
  std::optional<EngineError> last_error;
  const std::uint64_t retries = options.connect_retries;  // 64 bits: the largest count cannot wrap
  // The count is of retries, not attempts: 3 allows up to four attempts, and 0 still makes one.
  for (std::uint64_t attempt = 0; attempt <= retries; ++attempt) {
    auto c = co_await RtcEngine::connect(url, token, options.engine);
    if (c) {
      engine.emplace(std::move(*c));
      break;
    }
    if (is_refused_token(c.error())) {
      zorv_rt::logger("livekit::rtc_engine")
          ->warn("authentication rejected during connect ({}); not retrying", c.error().to_string());
      last_error.emplace(std::move(c.error()));
      break;
    }
    // The last failure is not announced as a retry. With 3 retries the log shows 1/3, 2/3 and 3/3,
    // and the fourth error is only returned. The error is moved into last_error after it has been
    // logged.
    if (attempt < retries)
      zorv_rt::logger("livekit::rtc_engine")
          ->warn("failed to connect: {}, retrying... ({}/{})", c.error().debug(), attempt + 1, retries);
    last_error.emplace(std::move(c.error()));
  }
  // The loop runs at least once and each failed pass stores its error, so last_error is set
  // whenever there is no engine.
  if (!engine) co_return std::unexpected(RoomError(std::move(*last_error)));
  // Refers into `engine`, which has to stay in place until the participants have been built.
  const auto& join = engine->join_response;
  if (auto keys = e2ee.key_provider()) keys->native()->set_sif_trailer(join.sif_trailer);

  // The session refuses a join without our own record; a broken one still must not crash us.
  if (!join.participant || !participant::ParticipantSid::valid(join.participant->sid)) {
    log()->error("join response without a valid record of this participant");
    const auto reason = rtc_engine::DisconnectReason::ClientInitiated;
    // The engine is already connected and no room exists yet to close it, so it is closed here
    // before the error is returned.
    co_await engine->engine->close(reason);
    co_return std::unexpected(RoomError::internal("join response without a valid record of this participant"));
  }
  const auto& self = *join.participant;
  auto create = participant_from_record(self, engine->engine);
  auto local_state = std::make_shared<participant::LocalParticipantState>();
  local_state->encryption_type = e2ee.encryption_type();
  local_state->factory = factory;
  LocalParticipant local(participant::ParticipantInner::create(std::move(create)), std::move(local_state));

  // The options and the encryption manager are moved away here, which is why the key provider and
  // encryption type are read above.
  std::shared_ptr<Room> room(new Room(engine->engine, std::move(options), std::move(local), std::move(e2ee)));
  room->runtime_ = std::move(runtime);
  room->rpc_.transport = make_room_rpc_transport(room);
  room->install_local_handlers();
  if (join.room) room->apply_room_record(*join.room);
  for (const auto& p : join.other_participants) {
    // A bad record costs only that participant, not the whole join. Our own identity is skipped
    // too, or we would appear among the remote participants.
    if (!participant::ParticipantSid::valid(p.sid) || p.identity.empty() || p.identity == self.identity) {
      log()->warn("ignoring participant record with sid {:?} in the join response", p.sid);
      continue;
    }
    room->create_participant(p).update_info(p);
  }

  // Registered before Connected is dispatched, since a receiver added later would miss it.
  auto events = room->dispatcher_.register_subscriber();
  // Three channels link the room to its tasks: stream input to the stream manager, its events back
  // to the room, and outgoing send requests. The room keeps the sending ends of the first and
  // last.
  auto [in_tx, in_rx] = zorv_rt::mpsc::unbounded_channel<data_stream::IncomingStreamInput>();
  auto [ev_tx, ev_rx] = zorv_rt::mpsc::unbounded_channel<data_stream::IncomingStreamEvent>();
  room->incoming_streams_ = in_tx;
  auto [send_tx, send_rx] = zorv_rt::mpsc::unbounded_channel<SendRequest>();
  room->task_channel_ = send_tx;

  RoomEvent::Connected connected;
  // Lists the participants the join response brought, each with its publications, so the receiver
  // learns of them from this one event.
  for (const auto& [identity, p] : room->remote_participants()) {
    std::vector<RemoteTrackPublication> publications;
    for (const auto& [sid, publication] : p.track_publications()) publications.push_back(publication);
    connected.participants_with_tracks.emplace_back(p, std::move(publications));
  }
  room->dispatcher_.dispatch(RoomEvent{std::move(connected)});
  room->update_connection_state(ConnectionState::Connected);

  auto [close_tx, close_rx] = zorv_rt::watch::channel<bool>(false);
  auto rt = zorv_rt::Handle::current();
  Tasks tasks{std::move(close_tx), {}};
  // Before the room task, which hands the data-track managers the engine's inputs.
  room->start_data_tracks(tasks, close_rx);
  // One for each of the four spawns below, whose guards each take one off again. Added up front,
  // so a task that ends at once cannot push the count below zero. Adding or removing a spawn means
  // changing this number.
  room->live_tasks_->fetch_add(4);
  std::weak_ptr<Room> weak = room;
  // The lambdas take their state as arguments and capture nothing: a coroutine keeps its
  // parameters in its own frame, while captures would stay in the lambda object, a temporary gone
  // once this statement ends.
  tasks.handles.push_back(rt.spawn(
      [](std::shared_ptr<std::atomic<int>> live, std::weak_ptr<Room> w, rtc_engine::EngineEventReceiver rx,
         zorv_rt::watch::Receiver<bool> close) -> boost::asio::awaitable<void> {
        LiveTask guard(std::move(live));
        co_await room_task(std::move(w), std::move(rx), std::move(close));
      }(room->live_tasks_, weak, std::move(engine->events), close_rx),
      "room task"));
  // This task gets no close receiver; `close_inner` ends it with a ShutdownInput on its input
  // channel.
  tasks.handles.push_back(rt.spawn(
      [](std::shared_ptr<std::atomic<int>> live, zorv_rt::mpsc::UnboundedReceiver<data_stream::IncomingStreamInput> in,
         zorv_rt::mpsc::UnboundedSender<data_stream::IncomingStreamEvent> out) -> boost::asio::awaitable<void> {
        LiveTask guard(std::move(live));
        co_await data_stream::run_incoming_stream_manager(std::move(in), std::move(out));
      }(room->live_tasks_, std::move(in_rx), std::move(ev_tx)),
      "incoming streams"));
  tasks.handles.push_back(rt.spawn(
      [](std::shared_ptr<std::atomic<int>> live, std::weak_ptr<Room> w,
         zorv_rt::mpsc::UnboundedReceiver<data_stream::IncomingStreamEvent> rx) -> boost::asio::awaitable<void> {
        LiveTask guard(std::move(live));
        co_await stream_event_task(std::move(w), std::move(rx));
      }(room->live_tasks_, weak, std::move(ev_rx)),
      "room streams"));
  // Holds the engine rather than the room, so a pending send does not keep the room alive.
  tasks.handles.push_back(rt.spawn(
      [](std::shared_ptr<std::atomic<int>> live, std::shared_ptr<RtcEngine> engine,
         zorv_rt::mpsc::UnboundedReceiver<SendRequest> rx,
         zorv_rt::watch::Receiver<bool> close) -> boost::asio::awaitable<void> {
        LiveTask guard(std::move(live));
        co_await data_stream_send_task(std::move(engine), std::move(rx), std::move(close));
      }(room->live_tasks_, room->engine_, std::move(send_rx), close_rx),
      "data stream send"));
  {
    // Given up at this wait, the room goes unclosed: its tasks are stopped (the engine then
    // closes its session as it goes).
    struct StopUnlessKept {
      Tasks* tasks;
      ~StopUnlessKept() {
        if (!tasks) return;
        (void)tasks->close_signal.send(true);
        for (auto& h : tasks->handles) h.abort();
      }
    } stop{&tasks};
    auto guard = co_await room->tasks_mutex_.lock();
    room->tasks_.emplace(std::move(tasks));
    // The room owns the tasks now and the local object has been moved from, so the guard must no
    // longer act on it.
    stop.tasks = nullptr;
  }
  co_return Connected{std::move(room), std::move(events)};
}

boost::asio::awaitable<std::expected<void, RoomError>> Room::close() {
  return close_inner(rtc_engine::DisconnectReason::ClientInitiated);
}

boost::asio::awaitable<std::expected<void, RoomError>> Room::close_inner(rtc_engine::DisconnectReason reason) {
  std::optional<Tasks> tasks;
  {
    auto guard = co_await tasks_mutex_.lock();
    // The swap under the lock settles who closes: of two callers one gets the tasks, and the other
    // finds none and returns AlreadyClosed. The lock is released before the long teardown starts.
    tasks.swap(tasks_);
  }
  if (!tasks) co_return std::unexpected(RoomError(RoomError::Value(RoomError::AlreadyClosed{})));

  (void)closing_.send_replace(true);
  const bool stop_tracks = false;  // the application owns its tracks and may publish them again
  // Done while the engine is still open. A failed unpublish is ignored and does not hold up the
  // close.
  for (const auto& [sid, publication] : local_.track_publications())
    (void)co_await local_.unpublish_track(sid, stop_tracks);
  co_await engine_->close(reason);
  // On a close by the application this reports the disconnect. When a disconnect started the
  // close, the state is Disconnected already and the call returns at once, without a second event
  // or a second close.
  handle_disconnected(reason);
  e2ee_.cleanup();
  rpc_.client->fail_all();
  (void)tasks->close_signal.send(true);
  if (incoming_streams_) (void)incoming_streams_->send(data_stream::ShutdownInput{});
  // Waits only after both stop messages are out, as a task not yet told to stop could keep this
  // waiting forever. For the same reason `close_inner` must not be awaited from one of these
  // tasks, which would wait for itself.
  for (auto& h : tasks->handles) (void)co_await h.join();
  {
    // Cleared after the joins, when the tasks stopped above can no longer add to it.
    std::lock_guard lock(early_tracks_mutex_);
    early_tracks_.clear();
  }
  // Comes last, so the Disconnected event above is dispatched before the dispatcher is cleared.
  dispatcher_.clear();
  co_return std::expected<void, RoomError>{};
}

void Room::handle_disconnected(rtc_engine::DisconnectReason reason) {
  // Only the first change to Disconnected gets past this line, so the event and the close task
  // below happen once however many sources report the loss.
  if (!update_connection_state(ConnectionState::Disconnected)) return;
  dispatcher_.dispatch(RoomEvent{RoomEvent::Disconnected{reason}});
  log()->info("Disconnected from room \"{}\" with reason: {}", info().name, rtc_engine::enum_name(reason));
  // `close` passes this reason and is already tearing the room down. For other reasons the task
  // below holds the room strongly, so it stays alive until its close is done.
  if (reason == rtc_engine::DisconnectReason::ClientInitiated) return;
  // The close waits for the room task, which may be the caller: it runs on its own.
  zorv_rt::Handle::current()
      .spawn(
          [](std::shared_ptr<Room> r, rtc_engine::DisconnectReason why) -> boost::asio::awaitable<void> {
            (void)co_await r->close_inner(why);
          }(shared_from_this(), reason),
          "room close")
      .detach();
}

std::size_t Room::running_tasks() const { return static_cast<std::size_t>(live_tasks_->load()); }
std::size_t Room::running_work() const { return static_cast<std::size_t>(live_work_->load()); }

RoomInfo Room::info() const {
  std::shared_lock lock(info_mutex_);
  return info_;
}

ConnectionState Room::connection_state() const {
  std::shared_lock lock(info_mutex_);
  return info_.connection_state;
}

// Returns a copy of the map, so callers can loop over it without the lock; participants who join
// or leave later do not show in it.
std::map<std::string, RemoteParticipant> Room::remote_participants() const {
  std::shared_lock lock(participants_mutex_);
  return remote_;
}

std::optional<RemoteParticipant> Room::participant_by_identity(const std::string& identity) const {
  std::shared_lock lock(participants_mutex_);
  if (remote_.empty()) return std::nullopt;
  auto it = remote_.find(identity);
  if (it == remote_.end()) return std::nullopt;
  return it->second;
}

std::optional<RemoteParticipant> Room::participant_by_sid(const std::string& sid) const {
  std::shared_lock lock(participants_mutex_);
  auto identity = identity_by_sid_.find(sid);
  if (identity == identity_by_sid_.end()) return std::nullopt;
  auto it = remote_.find(identity->second);
  // The sid index may lag behind. If an identity came back under a new sid, its old sid can still
  // lead here, and comparing with the participant's present sid turns that into no result.
  if (it == remote_.end() || it->second.sid().value != sid) return std::nullopt;
  return it->second;
}

std::vector<Participant> Room::active_speakers() const {
  std::shared_lock lock(speakers_mutex_);
  return active_speakers_;
}

std::int32_t Room::client_protocol_of(const std::string& identity) const {
  auto p = participant_by_identity(identity);
  // An unknown identity gives 0, the same as a participant whose record says 0.
  return p ? Participant(*p).record().client_protocol : 0;
}

std::vector<lp::ClientCapability> Room::capabilities_of(const std::string& identity) const {
  std::vector<lp::ClientCapability> out;
  if (auto p = participant_by_identity(identity))
    for (auto c : Participant(*p).record().capabilities) out.push_back(static_cast<lp::ClientCapability>(c));
  return out;
}

bool Room::update_connection_state(ConnectionState state) {
  std::unique_lock lock(info_mutex_);
  // Disconnected is final: once it was reached, a late Connected is refused. Setting the current
  // state again returns false too and sends no event.
  if (was_disconnected_ || info_.connection_state == state) return false;
  if (state == ConnectionState::Disconnected) was_disconnected_ = true;
  info_.connection_state = state;
  // Dispatched under the lock, so events go out in the order of the state changes. Nothing run by
  // the dispatch may call info() or connection_state(), which take the same mutex.
  dispatcher_.dispatch(RoomEvent{RoomEvent::ConnectionStateChanged{state}});
  return true;
}

void Room::apply_room_record(const lp::Room& room) {
  std::unique_lock lock(info_mutex_);
  // A record without a valid room sid clears the stored one and leaves the promise alone; a later
  // record that has one resolves it.
  info_.sid = is_room_sid(room.sid) ? std::optional(room.sid) : std::nullopt;
  if (info_.sid) sid_promise_.resolve(*info_.sid);
  // These fields are overwritten from each record; connection_state is not among them and changes
  // only through `update_connection_state`.
  info_.name = room.name;
  info_.metadata = room.metadata;
  info_.creation_time_ms = room.creation_time_ms;
  info_.empty_timeout = room.empty_timeout;
  info_.departure_timeout = room.departure_timeout;
  info_.max_participants = room.max_participants;
  info_.num_publishers = room.num_publishers;
  info_.num_participants = room.num_participants;
  info_.active_recording = room.active_recording;
}

}  // namespace livekit::room
