#include "room/room.h"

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
  auto* s = std::get_if<EngineError::Signal>(&e.value());
  return s && (s->error.status() == 401 || s->error.status() == 403);
}

// Keeps the room's count of running tasks true however the task ends.
struct LiveTask {
  explicit LiveTask(std::shared_ptr<std::atomic<int>> c) : count(std::move(c)) {}
  ~LiveTask() { count->fetch_sub(1); }
  std::shared_ptr<std::atomic<int>> count;
};

}  // namespace

std::shared_ptr<RpcTransport> make_room_rpc_transport(const std::shared_ptr<Room>& room);

ParticipantSnapshot snapshot_of(const lp::ParticipantInfo& p) {
  ParticipantSnapshot s;
  s.sid = p.sid;
  s.identity = p.identity;
  s.name = p.name;
  s.metadata = p.metadata;
  s.attributes = p.attributes;
  s.state = p.state;
  s.kind = p.kind;
  s.client_protocol = p.client_protocol;
  s.capabilities = p.capabilities;
  return s;
}

Room::Room(std::shared_ptr<RtcEngine> engine, RoomOptions options)
    : options_(std::move(options)), engine_(std::move(engine)) {
  rpc_.server = std::make_shared<RpcServer>();
  rpc_.client = std::make_shared<RpcClient>();
  rpc_.slots = std::make_shared<RpcHandlerSlots>(options_.rpc.max_running_handlers);
  rpc_.limits = options_.rpc;
}

Room::~Room() {
  // A room dropped without close still stops its tasks; they hold it only weakly.
  if (tasks_) {
    (void)tasks_->close_signal.send(true);
    for (auto& h : tasks_->handles) h.abort();
  }
}

boost::asio::awaitable<std::expected<Room::Connected, RoomError>> Room::connect(std::string url, std::string token,
                                                                               RoomOptions options) {
  std::optional<RtcEngine::Connected> engine;
  std::optional<EngineError> last_error;
  for (std::uint32_t attempt = 0; attempt <= options.connect_retries; ++attempt) {
    auto c = co_await RtcEngine::connect(url, token, options.engine);
    if (c) {
      engine.emplace(std::move(*c));
      break;
    }
    log()->warn("failed to connect: {}, retrying... ({}/{})", c.error().to_string(), attempt + 1,
                options.connect_retries + 1);
    bool refused = is_refused_token(c.error());
    last_error.emplace(std::move(c.error()));
    if (refused) break;
  }
  if (!engine) co_return std::unexpected(RoomError(std::move(*last_error)));

  std::shared_ptr<Room> room(new Room(engine->engine, std::move(options)));
  room->rpc_.transport = make_room_rpc_transport(room);
  const auto& join = engine->join_response;
  if (join.room) room->apply_room_record(*join.room);
  if (join.participant) room->local_ = snapshot_of(*join.participant);
  std::vector<ParticipantSnapshot> present;
  for (const auto& p : join.other_participants) {
    if (!is_participant_sid(p.sid) || p.identity.empty() || p.identity == room->local_.identity) {
      log()->warn("ignoring participant record with sid {:?} in the join response", p.sid);
      continue;
    }
    auto s = snapshot_of(p);
    room->remote_.insert_or_assign(s.identity, s);
    present.push_back(std::move(s));
  }

  auto events = room->dispatcher_.register_subscriber();
  auto [in_tx, in_rx] = zorv_rt::mpsc::unbounded_channel<data_stream::IncomingStreamInput>();
  auto [ev_tx, ev_rx] = zorv_rt::mpsc::unbounded_channel<data_stream::IncomingStreamEvent>();
  room->incoming_streams_ = in_tx;
  auto [send_tx, send_rx] = zorv_rt::mpsc::unbounded_channel<SendRequest>();
  room->task_channel_ = send_tx;

  room->dispatcher_.dispatch(RoomEvent{RoomEvent::Connected{std::move(present)}});
  room->update_connection_state(ConnectionState::Connected);

  auto [close_tx, close_rx] = zorv_rt::watch::channel<bool>(false);
  auto rt = zorv_rt::Handle::current();
  Tasks tasks{std::move(close_tx), {}};
  // Before the room task, which hands the data-track managers the engine's inputs.
  room->start_data_tracks(tasks, close_rx);
  room->live_tasks_->fetch_add(4);
  std::weak_ptr<Room> weak = room;
  tasks.handles.push_back(rt.spawn(
      [](std::shared_ptr<std::atomic<int>> live, std::weak_ptr<Room> w, rtc_engine::EngineEventReceiver rx,
         zorv_rt::watch::Receiver<bool> close) -> boost::asio::awaitable<void> {
        LiveTask guard(std::move(live));
        co_await room_task(std::move(w), std::move(rx), std::move(close));
      }(room->live_tasks_, weak, std::move(engine->events), close_rx),
      "room task"));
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
  tasks.handles.push_back(rt.spawn(
      [](std::shared_ptr<std::atomic<int>> live, std::shared_ptr<RtcEngine> engine,
         zorv_rt::mpsc::UnboundedReceiver<SendRequest> rx,
         zorv_rt::watch::Receiver<bool> close) -> boost::asio::awaitable<void> {
        LiveTask guard(std::move(live));
        co_await data_stream_send_task(std::move(engine), std::move(rx), std::move(close));
      }(room->live_tasks_, room->engine_, std::move(send_rx), close_rx),
      "data stream send"));
  {
    auto guard = co_await room->tasks_mutex_.lock();
    room->tasks_.emplace(std::move(tasks));
  }
  co_return Connected{std::move(room), std::move(events)};
}

boost::asio::awaitable<std::expected<void, RoomError>> Room::close() {
  return close_with(rtc_engine::DisconnectReason::ClientInitiated, true);
}

boost::asio::awaitable<void> Room::close_after_engine(rtc_engine::DisconnectReason reason) {
  (void)co_await close_with(reason, false);
}

boost::asio::awaitable<std::expected<void, RoomError>> Room::close_with(rtc_engine::DisconnectReason reason,
                                                                        bool close_engine) {
  std::optional<Tasks> tasks;
  {
    auto guard = co_await tasks_mutex_.lock();
    tasks.swap(tasks_);
  }
  if (!tasks) co_return std::unexpected(RoomError(RoomError::Value(RoomError::AlreadyClosed{})));

  if (close_engine) co_await engine_->close(reason);
  (void)tasks->close_signal.send(true);
  if (incoming_streams_) (void)incoming_streams_->send(data_stream::ShutdownInput{});
  for (auto& h : tasks->handles) (void)co_await h.join();
  rpc_.client->fail_all();
  {
    std::unique_lock lock(participants_mutex_);
    remote_.clear();
  }
  update_connection_state(ConnectionState::Disconnected);
  dispatcher_.dispatch(RoomEvent{RoomEvent::Disconnected{reason}});
  co_return std::expected<void, RoomError>{};
}

std::size_t Room::running_tasks() const { return static_cast<std::size_t>(live_tasks_->load()); }

RoomInfo Room::info() const {
  std::shared_lock lock(info_mutex_);
  return info_;
}

ConnectionState Room::connection_state() const {
  std::shared_lock lock(info_mutex_);
  return info_.connection_state;
}

ParticipantSnapshot Room::local_participant() const {
  std::shared_lock lock(info_mutex_);
  return local_;
}

std::map<std::string, ParticipantSnapshot> Room::remote_participants() const {
  std::shared_lock lock(participants_mutex_);
  return remote_;
}

std::optional<ParticipantSnapshot> Room::participant_by_identity(const std::string& identity) const {
  std::shared_lock lock(participants_mutex_);
  auto it = remote_.find(identity);
  if (it == remote_.end()) return std::nullopt;
  return it->second;
}

bool Room::update_connection_state(ConnectionState state) {
  std::unique_lock lock(info_mutex_);
  if (was_disconnected_ || info_.connection_state == state) return false;
  if (state == ConnectionState::Disconnected) was_disconnected_ = true;
  info_.connection_state = state;
  dispatcher_.dispatch(RoomEvent{RoomEvent::ConnectionStateChanged{state}});
  return true;
}

void Room::apply_room_record(const lp::Room& room) {
  std::unique_lock lock(info_mutex_);
  info_.sid = is_room_sid(room.sid) ? std::optional(room.sid) : std::nullopt;
  if (info_.sid) sid_promise_.resolve(*info_.sid);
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
