// The room task: the engine's events, one at a time, applied to the room.
#include "room/room.h"
#include "zorv_rt/log.h"
#include "zorv_rt/runtime.h"
#include "zorv_rt/select.h"

namespace livekit::room {

namespace {
auto& log() {
  static auto logger = zorv_rt::logger("livekit::room");
  return logger;
}
void spawn_detached(boost::asio::awaitable<void> task, const char* name) {
  zorv_rt::Handle::current().spawn(std::move(task), name).detach();
}
}  // namespace

boost::asio::awaitable<void> Room::room_task(std::weak_ptr<Room> weak, rtc_engine::EngineEventReceiver events,
                                             zorv_rt::watch::Receiver<bool> close) {
  for (;;) {
    auto ready = co_await zorv_rt::select(close, events);
    if (ready.index() == 0) break;
    auto& event = std::get<1>(ready);
    if (!event) break;  // the engine is gone
    auto room = weak.lock();
    if (!room) break;
    bool gave_up = std::holds_alternative<rtc_engine::EngineEvent::Disconnected>(event->event);
    auto reason = gave_up ? std::get<rtc_engine::EngineEvent::Disconnected>(event->event).reason
                          : rtc_engine::DisconnectReason::UnknownReason;
    auto started = std::chrono::steady_clock::now();
    // A failing handler costs one event, never the room's hearing.
    try {
      room->handle_engine_event(std::move(*event));
    } catch (const std::exception& e) {
      log()->error("failed to handle engine event: {}", e.what());
    } catch (...) {
      log()->error("failed to handle engine event: unknown failure");
    }
    if (std::chrono::steady_clock::now() - started > room->options_.handler_watchdog)
      log()->warn("engine event handler took longer than {} ms", room->options_.handler_watchdog.count());
    if (gave_up) {
      // The engine ended for good: the room closes itself. The close waits for this task,
      // so it runs on its own.
      zorv_rt::Handle::current()
          .spawn(
              [](std::shared_ptr<Room> r, rtc_engine::DisconnectReason why) -> boost::asio::awaitable<void> {
                co_await r->close_after_engine(why);
              }(std::move(room), reason),
              "room close")
          .detach();
      break;
    }
  }
}

void Room::handle_engine_event(rtc_engine::EngineEvent event) {
  std::visit([&](auto& e) { on_engine_event(e); }, event.event);
}

boost::asio::awaitable<void> Room::stream_event_task(
    std::weak_ptr<Room> weak, zorv_rt::mpsc::UnboundedReceiver<data_stream::IncomingStreamEvent> events) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) break;  // the manager ended
    auto room = weak.lock();
    if (!room) break;
    if (auto* text = std::get_if<data_stream::TextStreamOpened>(&*event)) {
      if (text->topic == kRpcRequestTopic) {
        spawn_detached(handle_rpc_request_v2(room->rpc_, text->reader, text->participant_identity), "rpc request");
        continue;
      }
      if (text->topic == kRpcResponseTopic) {
        spawn_detached(read_rpc_v2_response(room->rpc_, text->reader, text->participant_identity), "rpc response");
        continue;
      }
      room->dispatcher_.dispatch(RoomEvent{RoomEvent::TextStreamOpened{text->reader, text->topic,
                                                                       text->participant_identity}});
    } else if (auto* bytes = std::get_if<data_stream::ByteStreamOpened>(&*event)) {
      if (bytes->topic == kRpcRequestTopic || bytes->topic == kRpcResponseTopic) continue;  // not read
      room->dispatcher_.dispatch(RoomEvent{RoomEvent::ByteStreamOpened{bytes->reader, bytes->topic,
                                                                       bytes->participant_identity}});
    } else if (auto* chunk = std::get_if<data_stream::ChunkReceived>(&*event)) {
      if (chunk->topic == kRpcRequestTopic || chunk->topic == kRpcResponseTopic) continue;
      room->dispatcher_.dispatch(RoomEvent{RoomEvent::StreamChunkReceived{std::move(chunk->chunk),
                                                                          std::move(chunk->participant_identity)}});
    } else if (auto* trailer = std::get_if<data_stream::TrailerReceived>(&*event)) {
      if (trailer->topic == kRpcRequestTopic || trailer->topic == kRpcResponseTopic) continue;
      room->dispatcher_.dispatch(RoomEvent{RoomEvent::StreamTrailerReceived{
          std::move(trailer->trailer), std::move(trailer->participant_identity)}});
    }
  }
}

}  // namespace livekit::room
