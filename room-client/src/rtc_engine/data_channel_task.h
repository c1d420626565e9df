#pragma once
// The session's outgoing data: one task owns the send queues of "_reliable" and "_lossy". It
// numbers reliable packets, refuses packets above the negotiated size, keeps each channel's
// buffered bytes under a threshold (the channel reports what it passed on), and keeps the
// reliable packets the channel may still hold so a resume can send them again.
//
// Packets reach the library on its own thread: what the task hands over in one wake-up goes
// there as one batch, and the task never waits for the library. A publisher hears its answer
// when its packet is handed over to an open channel; only a channel not open waits for the
// library's verdict (a refusal of a channel that closes meanwhile is taken as a loss, which the
// retry buffer covers as it covers a packet lost with the connection).
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "protocol/livekit_protocol.h"
#include "rtc_engine/engine_error.h"
#include "rtc_engine/peer_transport.h"
#include "zorv_rt/mpsc_unbounded.h"
#include "zorv_rt/oneshot.h"
#include "zorv_rt/watch.h"

namespace livekit::rtc_engine {

using PublishResponder = zorv_rt::oneshot::Sender<EngineResult>;

// What a publisher channel passed on and the task has not counted yet. The channel adds its
// reports up here from the library's thread; the task takes the sum whenever it wakes, and
// wants to be woken for it only while a packet waits for room under the threshold. A wake-up
// for every message the channel passed on cost more than the sending.
struct SentReports {
  std::atomic<uint64_t> unreported{0};
  std::atomic<bool> wanted{false};
  // A channel's report; true when the task must hear of it now: it waits for room, and no
  // report of the sum it takes is on its way already.
  bool add(uint64_t sent) { return unreported.fetch_add(sent) == 0 && wanted.load(); }
};

struct DataChannelEvent {
  struct PublishData {
    livekit_protocol::DataPacket packet;
    DataPacketKind kind;
    PublishResponder responder;
  };
  // Bytes of a kind that left the channel's buffer (`sent`: those the library refused), and
  // a wake-up to take what the channel's SentReports hold.
  struct BufferedAmountChange {
    uint64_t sent = 0;
    DataPacketKind kind;
  };
  struct RetryReliable {
    uint32_t last_sequence = 0;
  };
  std::variant<PublishData, BufferedAmountChange, RetryReliable> event;
};
using DataChannelEventSender = zorv_rt::mpsc::UnboundedSender<DataChannelEvent>;

// The task's state and rules, apart from the task so they can be driven directly.
class DataChannelPump {
 public:
  using Packets = std::vector<std::shared_ptr<const std::vector<uint8_t>>>;
  // Runs on the library's thread once it took or refused a batch: the indices it refused.
  using Sent = std::move_only_function<void(std::vector<size_t> refused)>;
  struct Options {
    // Hands packets, in order, to the publisher channel of a kind, to be sent as binary
    // messages without waiting for them; `sent` follows.
    std::function<void(DataPacketKind, Packets, Sent)> send;
    // Whether the publisher channel of a kind is open, as far as its state changes told.
    std::function<bool(DataPacketKind)> open;
    // Bytes of a kind the library refused: they never reach its buffer, so they leave the
    // count as sent ones do (a BufferedAmountChange back to the task). From the library's thread.
    std::function<void(DataPacketKind, uint64_t)> refused;
    // What each channel passed on (none: only BufferedAmountChange events count).
    std::shared_ptr<SentReports> reliable_sent, lossy_sent;
    std::atomic<uint32_t>* reliable_sequence = nullptr;
    std::atomic<uint64_t>* max_message_size = nullptr;
    uint64_t lossy_threshold = 2'097'152;
    uint64_t reliable_threshold = 2'097'152;
    // Reliable packets kept for a resume beyond those the channel still holds: a server can
    // take packets and lose them (it moved, or failed over) and a resume tells us so.
    uint64_t retry_keep_bytes = 2'097'152;
  };
  explicit DataChannelPump(Options options) : o_(std::move(options)) {}

  // One event, then what it made ready goes out.
  void handle(DataChannelEvent event);
  // One of the events of a wake-up; flush() once they are all taken sends what they made ready
  // in one batch per channel.
  void take(DataChannelEvent event);
  void flush();

  uint64_t buffered(DataPacketKind kind) const { return kind == DataPacketKind::Reliable ? reliable_buffered_ : lossy_buffered_; }
  uint64_t retry_buffer_bytes() const { return retry_bytes_; }
  std::vector<uint32_t> retry_sequences() const;
  size_t queued(DataPacketKind kind) const { return queue(kind).size(); }

 private:
  using Bytes = std::shared_ptr<const std::vector<uint8_t>>;
  struct Pending {
    Bytes data;
    uint32_t sequence = 0;
    std::optional<PublishResponder> responder;
  };
  // Handed over, not yet sent to the library.
  struct Outbox {
    Packets packets;
    std::vector<std::optional<PublishResponder>> responders;  // those still to be answered
  };
  void publish(DataChannelEvent::PublishData e);
  void drain(DataPacketKind kind);
  void count_sent(uint64_t sent, DataPacketKind kind);
  void take_reports(DataPacketKind kind);
  void trim_retry_buffer();
  SentReports* reports(DataPacketKind kind) const {
    return (kind == DataPacketKind::Reliable ? o_.reliable_sent : o_.lossy_sent).get();
  }
  void retry(uint32_t last_sequence);
  std::deque<Pending>& queue(DataPacketKind kind) { return kind == DataPacketKind::Reliable ? reliable_queue_ : lossy_queue_; }
  Outbox& outbox(DataPacketKind kind) { return kind == DataPacketKind::Reliable ? reliable_out_ : lossy_out_; }
  const std::deque<Pending>& queue(DataPacketKind kind) const {
    return kind == DataPacketKind::Reliable ? reliable_queue_ : lossy_queue_;
  }

  Options o_;
  std::deque<Pending> lossy_queue_, reliable_queue_;
  uint64_t lossy_buffered_ = 0, reliable_buffered_ = 0;
  Outbox lossy_out_, reliable_out_;
  std::deque<std::pair<uint32_t, Bytes>> retry_buffer_;
  uint64_t retry_bytes_ = 0;
};

// The task: events one at a time until the close signal changes or the channel ends; what is
// still queued then is dropped, and its callers hear so.
boost::asio::awaitable<void> data_channel_task(DataChannelPump pump,
                                               zorv_rt::mpsc::UnboundedReceiver<DataChannelEvent> events,
                                               zorv_rt::watch::Receiver<bool> close);

}  // namespace livekit::rtc_engine
