// Outgoing data streams: the room builds each stream's packets and one task publishes
// them, batch after batch, so the parts of a stream reach the engine in order.
#include "room/room.h"
#include "zorv_rt/log.h"
#include "zorv_rt/select.h"

namespace livekit::room {

using data_stream::DataStreamError;

data_stream::ReceiverLookup Room::receiver_lookup() const {
  // The lookups hold the room weakly, so keeping one does not keep the room alive. Once the room
  // is gone they answer with protocol 0, no capabilities and no identities.
  std::weak_ptr<const Room> weak = weak_from_this();
  data_stream::ReceiverLookup lookup;
  lookup.client_protocol = [weak](const std::string& identity) -> std::int32_t {
    auto room = weak.lock();
    return room ? room->client_protocol_of(identity) : 0;
  };
  lookup.capabilities = [weak](const std::string& identity) {
    auto room = weak.lock();
    return room ? room->capabilities_of(identity) : std::vector<livekit_protocol::ClientCapability>{};
  };
  lookup.all_identities = [weak] {
    std::vector<std::string> ids;
    if (auto room = weak.lock())
      for (const auto& [identity, p] : room->remote_participants()) ids.push_back(identity);
    return ids;
  };
  return lookup;
}

namespace {
std::int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

boost::asio::awaitable<std::expected<data_stream::TextStreamInfo, DataStreamError>> Room::send_text(
    std::string text, data_stream::TextStreamOptions options) {
  // A stream that cannot be built returns its own error here, before anything is queued.
  auto batch = data_stream::build_text_stream(text, options, receiver_lookup(), unix_ms_now());
  if (!batch) co_return std::unexpected(batch.error());
  co_return co_await send_stream(std::move(*batch));
}

boost::asio::awaitable<std::expected<data_stream::TextStreamInfo, DataStreamError>> Room::send_stream(
    data_stream::TextStreamBatch batch) {
  auto [answer_tx, answer_rx] = zorv_rt::oneshot::channel<bool>();
  // Only the packets are moved out of the batch; its info stays behind for the successful return
  // below. A missing channel and a refused send both end as Internal.
  if (!task_channel_ || !task_channel_->send(SendRequest{std::move(batch.packets), std::move(answer_tx)}))
    co_return std::unexpected(DataStreamError(DataStreamError::Kind::Internal));
  // Waits until the send task has dealt with the whole batch. An empty answer means the request
  // was destroyed unanswered, as when the task stops in the middle; false means that a packet
  // failed to publish.
  auto answer = co_await answer_rx.recv();
  if (!answer) co_return std::unexpected(DataStreamError(DataStreamError::Kind::Internal));
  if (!*answer) co_return std::unexpected(DataStreamError(DataStreamError::Kind::SendFailed));
  co_return std::move(batch.info);
}

boost::asio::awaitable<void> Room::data_stream_send_task(std::shared_ptr<rtc_engine::RtcEngine> engine,
                                                         zorv_rt::mpsc::UnboundedReceiver<SendRequest> requests,
                                                         zorv_rt::watch::Receiver<bool> close) {
  for (;;) {
    // Index 0 is the close watch and index 1 the request queue. Close is looked at only between
    // batches, so a batch already begun is finished first.
    auto ready = co_await zorv_rt::select(close, requests);
    if (ready.index() == 0) break;
    auto& request = std::get<1>(ready);
    if (!request) break;
    bool sent = true;
    for (auto& packet : request->packets) {
      // Each publish is awaited before the next starts, which keeps packets in order within a
      // batch and between batches.
      auto r = co_await engine->publish_data(std::move(packet), rtc_engine::DataPacketKind::Reliable);
      if (!r) {
        zorv_rt::logger("livekit::room")->error("failed to send data stream packet: {}", r.error().to_string());
        sent = false;
        // The rest of the batch is given up: if packet 2 of 5 fails, packet 1 has gone out, 3 to 5
        // are never tried and the caller gets false. The task then goes on with the next request.
        break;
      }
    }
    (void)std::move(request->answer).send(sent);
  }
}

}  // namespace livekit::room
