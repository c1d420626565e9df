/*
 * Drives the outgoing queues of the reliable and the lossy channel. Events are taken one after
 * another: a publish is numbered, encoded and queued, and drain moves packets into an outbox while
 * the count of buffered bytes permits. A flush then hands each outbox to the library as one batch.
 * Sent and refused bytes come back through shared counters or events, lower the count and make
 * room for more. Reliable packets also stay in a retry buffer, from which a resume queues them
 * again.
 */
#include "rtc_engine/data_channel_task.h"

#include "protocol/codec.h"
#include "zorv_rt/log.h"
#include "zorv_rt/select.h"

namespace livekit::rtc_engine {

namespace lp = livekit_protocol;

namespace {
constexpr std::string_view kTarget = "livekit::rtc_engine::rtc_session";
constexpr int kEventsPerWakeUp = 64;
}

std::vector<uint32_t> DataChannelPump::retry_sequences() const {
  std::vector<uint32_t> out;
  for (auto& [seq, bytes] : retry_buffer_) out.push_back(seq);
  return out;
}

void DataChannelPump::handle(DataChannelEvent event) {
  take(std::move(event));
  flush();
}

void DataChannelPump::take(DataChannelEvent event) {
  // Bytes already reported as sent are taken off first, so the event below is judged against the
  // current room under the threshold.
  for (auto kind : {DataPacketKind::Reliable, DataPacketKind::Lossy}) take_reports(kind);
  std::visit(
      [this](auto&& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, DataChannelEvent::PublishData>) {
          publish(std::move(e));
        } else if constexpr (std::is_same_v<T, DataChannelEvent::BufferedAmountChange>) {
          // An event with 0 bytes is a plain wake-up: its news was in the shared counters taken
          // above, and only the drain remains to be done.
          if (e.sent > 0) count_sent(e.sent, e.kind);
          drain(e.kind);
          if (e.kind == DataPacketKind::Reliable) trim_retry_buffer();
        } else {
          retry(e.last_sequence);
        }
      },
      std::move(event.event));
}

void DataChannelPump::publish(DataChannelEvent::PublishData e) {
  // The number is set before encoding because the encoded bytes carry it; the size check and a
  // later resend work on those same bytes.
  if (e.kind == DataPacketKind::Reliable) e.packet.sequence = o_.reliable_sequence->fetch_add(1);
  auto bytes = lp::encode(e.packet);
  const uint64_t limit = o_.max_message_size->load();
  // A limit of 0 means no limit. A packet above it never enters a queue, and its publisher is
  // answered with the error at once.
  if (limit != 0 && bytes.size() > limit) {
    auto error = EngineError::internal("data packet size (" + std::to_string(bytes.size()) +
                                       " bytes) exceeds the negotiated maximum message size (" + std::to_string(limit) +
                                       " bytes)");
    zorv_rt::logger(kTarget)->warn("{}", error.to_string());
    (void)std::move(e.responder).send(std::unexpected(std::move(error)));
    return;
  }
  // Straight into the send queue: the packet is numbered, and the queue holds everything
  // handled before it (retries included) in the order it was handled.
  queue(e.kind).push_back(
      Pending{std::make_shared<const std::vector<uint8_t>>(std::move(bytes)), e.packet.sequence, std::move(e.responder)});
  drain(e.kind);
}

void DataChannelPump::drain(DataPacketKind kind) {
  auto& q = queue(kind);
  auto& out = outbox(kind);
  auto& buffered = kind == DataPacketKind::Reliable ? reliable_buffered_ : lossy_buffered_;
  const uint64_t threshold = kind == DataPacketKind::Reliable ? o_.reliable_threshold : o_.lossy_threshold;
  const bool open = o_.open(kind);
  auto* reports = this->reports(kind);
  for (;;) {
    // As the test leaves out the packet's own size, even a packet larger than the threshold gets
    // through once the count is low enough, and the count may pass the threshold by one packet.
    while (buffered <= threshold && !q.empty()) {
      Pending p = std::move(q.front());
      q.pop_front();
      // Counted before it is sent; a refusal takes it off again.
      buffered += p.data->size();
      if (p.responder && open) {
        (void)std::move(*p.responder).send(EngineResult{});
        p.responder.reset();
      }
      out.packets.push_back(p.data);
      // An entry is added even when the responder is already answered or absent, so that
      // responders and packets keep the same indices in the batch.
      out.responders.push_back(std::move(p.responder));
      if (kind == DataPacketKind::Reliable) {
        retry_bytes_ += p.data->size();
        // Queue, outbox and retry buffer share the same immutable bytes, so keeping a packet for a
        // resume costs no copy.
        retry_buffer_.emplace_back(p.sequence, std::move(p.data));
      }
    }
    if (!reports) return;
    const bool waiting = !q.empty();
    // The wish must be stored before the sum is taken. The channel adds its bytes first and reads
    // the wish second, so either it sees the wish and raises an event, or its bytes are in the sum
    // taken here.
    reports->wanted.store(waiting);
    if (!waiting) return;
    // What the channel passed on before it saw the wish raised no event: it is taken here.
    const uint64_t sent = reports->unreported.exchange(0);
    if (sent == 0) return;
    count_sent(sent, kind);
  }
}

void DataChannelPump::flush() {
  for (auto kind : {DataPacketKind::Reliable, DataPacketKind::Lossy}) {
    auto& out = outbox(kind);
    if (out.packets.empty()) continue;
    // The sizes are noted now because the packets move away with the batch, and the callback needs
    // them to count refused bytes.
    std::vector<uint64_t> sizes;
    sizes.reserve(out.packets.size());
    for (auto& p : out.packets) sizes.push_back(p->size());
    // The callback runs later on the library's thread, so it captures its own copies and never the
    // pump. The exchanges leave the outbox empty for the next batch.
    o_.send(kind, std::exchange(out.packets, {}),
            [kind, refused_report = o_.refused, sizes = std::move(sizes),
             responders = std::exchange(out.responders, {})](std::vector<size_t> refused) mutable {
              uint64_t refused_bytes = 0;
              size_t next_refused = 0;
              for (size_t i = 0; i < responders.size(); ++i) {
                // One cursor walks the refused indices, which must therefore be in ascending
                // order. With three packets and refused {1}, packet 0 is taken, packet 1 matches
                // and moves the cursor to the end, and packet 2 is taken.
                const bool taken = next_refused == refused.size() || refused[next_refused] != i;
                if (!taken) {
                  ++next_refused;
                  refused_bytes += sizes[i];
                }
                if (!responders[i]) continue;
                EngineResult result;
                if (!taken) result = std::unexpected(EngineError::internal("failed to send data packet: Send"));
                (void)std::move(*responders[i]).send(std::move(result));
              }
              // Drain counted these bytes as buffered, yet the channel will never report them as
              // sent; without this report they would take up room under the threshold for good.
              if (refused_bytes > 0 && refused_report) refused_report(kind, refused_bytes);
            });
  }
}

void DataChannelPump::take_reports(DataPacketKind kind) {
  auto* reports = this->reports(kind);
  if (!reports) return;
  // The exchange reads and clears the sum in one step, so bytes added by the library's thread at
  // the same moment are kept for the next time.
  if (const uint64_t sent = reports->unreported.exchange(0); sent > 0) {
    count_sent(sent, kind);
    if (kind == DataPacketKind::Reliable) trim_retry_buffer();
  }
}

void DataChannelPump::count_sent(uint64_t sent, DataPacketKind kind) {
  const bool reliable = kind == DataPacketKind::Reliable;
  auto& buffered = reliable ? reliable_buffered_ : lossy_buffered_;
  // Guards the unsigned subtraction: a wrapped count would look like a full buffer and stop the
  // channel.
  if (buffered >= sent) {
    buffered -= sent;
  } else {
    zorv_rt::logger(kTarget)->error("unexpected buffer size detected: {}_buffered_amount={}, sent={}",
                                    reliable ? "reliable" : "lossy", buffered, sent);
    buffered = 0;
  }
}

void DataChannelPump::trim_retry_buffer() {
  // Keep what the channel may still hold, and at least the newest retry_keep_bytes.
  while (retry_bytes_ > std::max(reliable_buffered_, o_.retry_keep_bytes) && !retry_buffer_.empty()) {
    // Lowered with each packet removed, so that retry_bytes_ stays the sum of the sizes in the
    // buffer.
    retry_bytes_ -= retry_buffer_.front().second->size();
    retry_buffer_.pop_front();
  }
}

void DataChannelPump::retry(uint32_t last_sequence) {
  // Tells of a gap that can no longer be filled: if the other side last saw 7 and the oldest kept
  // packet is 10, then 10 > 8 and 10 - 7 - 1 = 2 packets, 8 and 9, are missing.
  if (!retry_buffer_.empty() && retry_buffer_.front().first > last_sequence + 1) {
    auto first = retry_buffer_.front().first;
    zorv_rt::logger(kTarget)->warn("Wrong packet sequence while retrying: {} > {}, {} packets missing", first,
                                   last_sequence + 1, first - last_sequence - 1);
  }
  // The buffer is emptied and its byte count reset because drain adds each resent packet again;
  // otherwise they would be kept and counted twice.
  auto kept = std::exchange(retry_buffer_, {});
  retry_bytes_ = 0;
  for (auto& [seq, bytes] : kept)
    if (seq > last_sequence) reliable_queue_.push_back(Pending{std::move(bytes), seq, std::nullopt});
  drain(DataPacketKind::Reliable);
}

boost::asio::awaitable<void> data_channel_task(DataChannelPump pump,
                                               zorv_rt::mpsc::UnboundedReceiver<DataChannelEvent> events,
                                               zorv_rt::watch::Receiver<bool> close) {
  for (;;) {
    // Index 1 is the close signal; an empty event means that the senders are gone. Both end the
    // task, and since each round ends with a flush, the outboxes are empty whenever it waits here.
    auto ready = co_await zorv_rt::select(events, close);
    if (ready.index() == 1) break;
    auto& event = std::get<0>(ready);
    if (!event) break;
    pump.take(std::move(*event));
    // And what else has come meanwhile, a bounded number so that a close is still seen: the
    // library gets all their packets in one go.
    for (int more = 0; more < kEventsPerWakeUp; ++more) {
      auto next = events.try_recv();
      if (!next) break;
      pump.take(std::move(*next));
    }
    pump.flush();
  }
  zorv_rt::logger(kTarget)->debug("closing data_channel_task");
}

}  // namespace livekit::rtc_engine
