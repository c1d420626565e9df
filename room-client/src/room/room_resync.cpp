// Bringing the server up to date after the engine repaired the connection: after a resume the
// room tells the server what it holds (SyncState); after a restart it publishes every local
// track again. Both run on their own under a hard time limit, and a failure reaches the
// subscribers as RoomFailed instead of vanishing into the log.
#include <fmt/format.h>

#include "livekit_ffi/data_channel.h"
#include "room/room.h"
#include "zorv_rt/debug_fmt.h"
#include "zorv_rt/log.h"
#include "zorv_rt/runtime.h"
#include "zorv_rt/select.h"
#include "zorv_rt/time.h"

namespace livekit::room {

namespace lp = livekit_protocol;

namespace {
auto log() { return zorv_rt::logger("livekit::room"); }

// Keeps the room's count of its detached work true however the work ends.
struct LiveWork {
  explicit LiveWork(std::shared_ptr<std::atomic<int>> c) : count(std::move(c)) {}
  ~LiveWork() { count->fetch_sub(1); }
  std::shared_ptr<std::atomic<int>> count;
};

std::optional<lp::SessionDescription> to_proto(const std::unique_ptr<livekit_ffi::SessionDescription>& desc) {
  if (!desc) return std::nullopt;
  static constexpr const char* kTypes[] = {"offer", "pranswer", "answer", "rollback"};
  const auto type = static_cast<int>(desc->sdp_type());
  lp::SessionDescription out;
  out.type = type >= 0 && type < 4 ? kTypes[type] : "offer";
  out.sdp = desc->stringify();
  return out;
}

void acknowledge(std::optional<rtc_engine::EngineEvent::Ack>& ack) {
  if (ack) (void)std::move(*ack).send(std::monostate{});
  ack.reset();
}

boost::asio::awaitable<void> watch_work(std::shared_ptr<std::atomic<int>> live, zorv_rt::JoinHandle<void> work,
                                        std::optional<std::chrono::milliseconds> limit,
                                        zorv_rt::watch::Receiver<bool> closing, std::weak_ptr<Room> weak,
                                        EventDispatcher dispatcher, std::string name) {
  LiveWork guard(std::move(live));
  auto deadline = zorv_rt::sleep_branch(limit.value_or(std::chrono::milliseconds(0)));
  for (;;) {
    if (closing.borrow()) {
      // The room closed: nothing the work could still do matters.
      work.abort();
      co_return;
    }
    auto ready = co_await zorv_rt::select(work, zorv_rt::when(limit.has_value(), deadline), closing);
    if (ready.index() == 2) {
      if (!std::get<2>(ready)) {  // the room is gone
        work.abort();
        co_return;
      }
      continue;  // looked at above
    }
    if (ready.index() == 0) {
      auto& r = std::get<0>(ready);
      if (!r && r.error().kind == zorv_rt::JoinError::Kind::panic) {
        log()->error("{} failed: {}", name, r.error().message);
        if (weak.lock()) dispatcher.dispatch(RoomEvent{RoomEvent::RoomFailed{name + " failed: " + r.error().message}});
      }
      co_return;
    }
    // A hard limit: the work is told to stop, and the room goes on whether or not it listens.
    work.abort();
    log()->error("{} did not finish within {} ms", name, limit->count());
    if (weak.lock())
      dispatcher.dispatch(RoomEvent{RoomEvent::RoomFailed{fmt::format("{} did not finish within {} ms", name, limit->count())}});
    co_return;
  }
}
}  // namespace

void Room::spawn_work(boost::asio::awaitable<void> work, const char* name,
                      std::optional<std::chrono::milliseconds> limit) {
  live_work_->fetch_add(1);
  auto rt = zorv_rt::Handle::current();
  auto handle = rt.spawn(std::move(work), name);
  rt.spawn(watch_work(live_work_, std::move(handle), limit, closing_.subscribe(), weak_from_this(), dispatcher_, name),
           "room work")
      .detach();
}

void Room::start_subscription_permission() {
  spawn_work(
      [](LocalParticipant p) -> boost::asio::awaitable<void> { co_await p.send_subscription_permission(); }(local_),
      "sending the subscription permissions", options_.sync_state_timeout);
}

void Room::start_sync_state(std::optional<rtc_engine::EngineEvent::Ack> done) {
  // The engine waits for the acknowledgement before its next resume step; an aborted task
  // drops it, which the engine reads the same way.
  spawn_work(
      [](std::shared_ptr<Room> room, std::optional<rtc_engine::EngineEvent::Ack> done) -> boost::asio::awaitable<void> {
        co_await room->send_sync_state();
        acknowledge(done);
      }(shared_from_this(), std::move(done)),
      "synchronising the room's state", options_.sync_state_timeout);
}

boost::asio::awaitable<void> Room::send_sync_state() {
  const bool auto_subscribe = options_.engine.session.signal_options.auto_subscribe;
  // The engine waits for this before it finishes the resume: take its session as it stands.
  auto session = engine_->current_session();
  if (!session) {
    log()->warn("skipping sendSyncState, no session");
    co_return;
  }
  auto view = session->sync_view();
  lp::SyncState sync;
  if (view.single_pc) {
    auto offer = view.publisher ? view.publisher->peer_connection()->current_local_description() : nullptr;
    if (!offer) {
      log()->warn("skipping sendSyncState, no publisher offer");
      co_return;
    }
    sync.offer = to_proto(offer);
    sync.answer = to_proto(view.publisher->peer_connection()->current_remote_description());
  } else {
    if (!view.subscriber) {
      log()->warn("skipping sendSyncState, no subscriber");
      co_return;
    }
    auto answer = view.subscriber->peer_connection()->current_local_description();
    if (!answer) {
      log()->warn("skipping sendSyncState, no subscriber answer");
      co_return;
    }
    auto offer = view.subscriber->peer_connection()->current_remote_description();
    if (!offer) {
      log()->warn("skipping sendSyncState, no subscriber offer");
      co_return;
    }
    sync.offer = to_proto(offer);
    sync.answer = to_proto(answer);
  }

  // With auto-subscribe the list names the tracks this client does not want, otherwise the
  // ones it wants.
  lp::UpdateSubscription subscription;
  subscription.subscribe = !auto_subscribe;
  {
    std::shared_lock lock(participants_mutex_);
    for (const auto& [identity, p] : remote_) {
      for (const auto& [sid, publication] : p.track_publications()) {
        bool wanted;
        {
          std::shared_lock flag(publication.remote()->subscription_mutex);
          wanted = publication.remote()->subscription_wanted;
        }
        if (wanted != auto_subscribe) subscription.track_sids.push_back(sid.value);
      }
    }
  }
  sync.subscription = std::move(subscription);
  for (const auto& [channel, target] : view.data_channels) {
    lp::DataChannelInfo info;
    info.label = channel->label();
    info.id = static_cast<std::uint32_t>(channel->id());
    info.target = static_cast<lp::SignalTarget>(target);
    sync.data_channels.push_back(std::move(info));
  }
  for (const auto& [sid, publication] : local_.track_publications()) {
    auto track = publication.track();
    if (!track || !track->rtc_track()) continue;
    lp::TrackPublishedResponse published;
    published.cid = track->rtc_track()->id();
    published.track = publication.proto_info();
    sync.publish_tracks.push_back(std::move(published));
  }
  for (auto& [sid, seq] : view.receive_states) {
    lp::DataChannelReceiveState state;
    state.publisher_sid = std::move(sid);
    state.last_seq = seq;
    sync.datachannel_receive_states.push_back(std::move(state));
  }
  // Our data tracks, as the local data-track manager lists them (none when it has ended).
  if (data_tracks_) {
    auto published_data_tracks = co_await data_tracks_->published_tracks();
    for (auto& info : published_data_tracks) {
      lp::PublishDataTrackResponse published;
      published.info = std::move(info);
      sync.publish_data_tracks.push_back(std::move(published));
    }
  }
  log()->debug("sending sync state {}", zorv_rt::dbg(sync));
  lp::SignalRequest request;
  request.message = lp::SignalRequest::SyncState{std::move(sync)};
  co_await session->send_request(std::move(request));
}

void Room::start_republish() {
  spawn_work(
      [](std::shared_ptr<Room> room) -> boost::asio::awaitable<void> {
        co_await room->republish_tracks(room->local_.track_publications());
      }(shared_from_this()),
      "republishing the local tracks", options_.republish_timeout);
}

boost::asio::awaitable<void> Room::republish_tracks(std::unordered_map<TrackSid, LocalTrackPublication> publications) {
  auto rt = zorv_rt::Handle::current();
  std::vector<zorv_rt::JoinHandle<bool>> children;
  for (const auto& [sid, publication] : publications) {
    auto track = publication.track();
    if (!track) continue;  // unpublished since the snapshot
    children.push_back(rt.spawn(
        [](std::shared_ptr<Room> room, LocalTrackPublication publication, LocalTrack track) -> boost::asio::awaitable<bool> {
          const auto previous = publication.sid();
          const bool stop_track = false;  // the same track goes out again
          (void)co_await room->local_.unpublish_track(previous, stop_track);
          auto options = publication.publish_options();
          auto republished = co_await room->local_.publish_track(track, std::move(options));
          if (!republished) {
            log()->error("failed to republish track {} after rtc_engine restarted: {}", track.name(),
                         republished.error().to_string());
            room->dispatcher_.dispatch(RoomEvent{RoomEvent::RoomFailed{
                fmt::format("failed to republish track {}: {}", track.name(), republished.error().to_string())}});
            co_return false;
          }
          room->dispatcher_.dispatch(RoomEvent{RoomEvent::LocalTrackRepublished{previous, std::move(*republished),
                                                                                 std::move(track), room->local_}});
          co_return true;
        }(shared_from_this(), publication, *track),
        "republish track"));
  }
  for (auto& child : children) (void)co_await child.join();
  co_await local_.send_subscription_permission();
  if (update_connection_state(ConnectionState::Connected)) dispatcher_.dispatch(RoomEvent{RoomEvent::Reconnected{}});
}

}  // namespace livekit::room
