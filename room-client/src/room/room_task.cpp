// The room task: the engine's events, one at a time, each handled in a task of its own under
// a watchdog, so a slow handler shows in the log and a failing one costs only its event.
#include "room/room.h"
#include "utils/handler_watchdog.h"
#include "zorv_rt/log.h"
#include "zorv_rt/runtime.h"
#include "zorv_rt/select.h"
#include "zorv_rt/time.h"

namespace livekit::room {

namespace {
auto& log() {
  static auto logger = zorv_rt::logger("livekit::room");
  return logger;
}
void spawn_detached(boost::asio::awaitable<void> task, const char* name) {
  zorv_rt::Handle::current().spawn(std::move(task), name).detach();
}

// The event's name, for the watchdog's line (its fields may hold media objects and secrets).
const char* event_name(const rtc_engine::EngineEvent& e) {
  // Indexed by the position of the event's alternative in the variant, so the order here must
  // follow the variant's: index 0 reads "ParticipantUpdate", index 14 "Resuming". An alternative
  // added in the middle needs its name at the same place, or every later event is logged under the
  // wrong name.
  static constexpr const char* kNames[] = {
      "ParticipantUpdate", "ParticipantReconcile", "MediaTrack", "Data", "ChatMessage", "Transcription", "SipDTMF",
      "RpcRequest", "RpcResponse", "RpcAck", "SpeakersChanged", "ConnectionQuality", "RoomUpdate", "RoomMoved",
      "Resuming", "Resumed", "SignalResumed", "Restarting", "Restarted", "SignalRestarted", "Disconnected",
      "LocalTrackSubscribed", "DataStreamHeader", "DataStreamChunk", "DataStreamTrailer",
      "DataChannelBufferedAmountLowThresholdChanged", "RefreshToken", "TrackMuted", "SubscribedQualityUpdate",
      "RefreshPublishingLayers", "LocalDataTrackInput", "RemoteDataTrackInput"};
  const auto i = e.event.index();
  // With 32 names, index 32 or above gives the general name; so does a variant left without a
  // value, whose index is the largest size_t.
  return i < std::size(kNames) ? kNames[i] : "EngineEvent";
}
}  // namespace

// Awaits each handler before it selects again, which keeps events in order and never runs two
// handlers from this loop at once. A close signal is therefore noticed only between events.
boost::asio::awaitable<void> Room::room_task(std::weak_ptr<Room> weak, rtc_engine::EngineEventReceiver events,
                                             zorv_rt::watch::Receiver<bool> close) {
  auto rt = zorv_rt::Handle::current();
  // Switches the event branch of the select off once the channel has ended; an ended channel would
  // otherwise be ready at once every time and the loop would spin.
  bool engine_open = true;
  for (;;) {
    auto ready = co_await zorv_rt::select(close, zorv_rt::when(engine_open, events));
    // Whatever the close branch yields ends the loop, a changed value or a vanished sender alike.
    if (ready.index() == 0) break;
    auto& event = std::get<1>(ready);
    if (!event) {
      // The engine is gone: only the close signal is left to wait for.
      engine_open = false;
      continue;
    }
    // Locked only after an event has arrived, so that waiting here does not keep the room alive.
    auto room = weak.lock();
    if (!room) break;
    // Name and time limit are read before the spawn below moves both the event and the room away.
    const std::string name = event_name(*event);
    const auto watchdog = room->options_.handler_watchdog;
    auto handler = rt.spawn(
        [](std::shared_ptr<Room> r, rtc_engine::EngineEvent e) -> boost::asio::awaitable<void> {
          r->handle_engine_event(std::move(e));
          co_return;
        }(std::move(room), std::move(*event)),
        "engine event");
    // A failing handler costs one event, never the room's hearing.
    const utils::HandlerWatchdog policy{watchdog, utils::HandlerFailure::SkipEvent,
                                        "engine_event is taking too much time: ", "engine event handler failed"};
    (void)co_await utils::await_handler(std::move(handler), policy, name, log());
  }
  log()->debug("room_task closed");
}

void Room::handle_engine_event(rtc_engine::EngineEvent event) {
  // Overload resolution picks the handler, so an alternative with no matching on_engine_event
  // fails to compile. The event is passed as a mutable reference, which lets handlers move its
  // fields out.
  std::visit([&](auto& e) { on_engine_event(e); }, event.event);
}

// Sorts stream events by topic: those on the two RPC topics are used up here, the rest become room
// events.
boost::asio::awaitable<void> Room::stream_event_task(
    std::weak_ptr<Room> weak, zorv_rt::mpsc::UnboundedReceiver<data_stream::IncomingStreamEvent> events) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) break;  // the manager ended
    auto room = weak.lock();
    if (!room) break;
    if (auto* text = std::get_if<data_stream::TextStreamOpened>(&*event)) {
      if (text->topic == kRpcRequestTopic) {
        // Detached because the handler waits for the whole stream; awaiting it here would hold up
        // the later events of all streams.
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
      // The RPC readers collect the text themselves, so subscribers are not shown its raw chunks.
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
