// The rules of the session's outgoing data, driven directly: numbering, the size limit,
// pacing by the channel's reports, and the packets kept for a resume.
#include <gtest/gtest.h>

#include "protocol/codec.h"
#include "rtc_engine/data_channel_task.h"
#include "rtc_engine/session_forwarders.h"

namespace livekit::rtc_engine {
namespace {

namespace lp = livekit_protocol;

struct Harness {
  std::atomic<uint32_t> sequence{1};
  std::atomic<uint64_t> max_size{64000};
  std::vector<std::pair<DataPacketKind, std::vector<uint8_t>>> sent;
  bool refuse = false;
  DataChannelPump pump;

  explicit Harness(uint64_t threshold = 2'097'152, uint64_t keep = 0) : pump(options(threshold, keep)) {}
  DataChannelPump::Options options(uint64_t threshold, uint64_t keep) {
    DataChannelPump::Options o;
    o.send = [this](DataPacketKind k, std::span<const uint8_t> b) {
      if (refuse) return false;
      sent.emplace_back(k, std::vector<uint8_t>(b.begin(), b.end()));
      return true;
    };
    o.reliable_sequence = &sequence;
    o.max_message_size = &max_size;
    o.lossy_threshold = o.reliable_threshold = threshold;
    o.retry_keep_bytes = keep;
    return o;
  }
  zorv_rt::oneshot::Receiver<EngineResult> publish(size_t payload, DataPacketKind kind, uint32_t seq = 0) {
    lp::UserPacket user;
    user.payload.assign(payload, 'x');
    lp::DataPacket p;
    p.sequence = seq;
    p.value = lp::DataPacket::User{std::move(user)};
    auto [tx, rx] = zorv_rt::oneshot::channel<EngineResult>();
    pump.handle(DataChannelEvent{DataChannelEvent::PublishData{std::move(p), kind, std::move(tx)}});
    return std::move(rx);
  }
  uint32_t sent_sequence(size_t i) {
    auto d = lp::decode_data_packet(sent.at(i).second);
    return d ? d->sequence : 0;
  }
};

TEST(DataChannelPumpTest, NumbersReliablePacketsAndChecksTheSize) {
  Harness h;
  auto a = h.publish(10, DataPacketKind::Reliable);
  auto b = h.publish(10, DataPacketKind::Reliable);
  auto lossy = h.publish(10, DataPacketKind::Lossy, 77);
  EXPECT_TRUE(a.try_recv().value());
  EXPECT_TRUE(b.try_recv().value());
  EXPECT_TRUE(lossy.try_recv().value());
  EXPECT_EQ(h.sent_sequence(0), 1u);
  EXPECT_EQ(h.sent_sequence(1), 2u);
  EXPECT_EQ(h.sent_sequence(2), 77u) << "a lossy packet keeps its own number";

  const auto exact = h.sent[0].second.size();
  h.max_size = exact;
  EXPECT_TRUE(h.publish(10, DataPacketKind::Reliable).try_recv().value()) << "exactly the limit passes";
  auto over = h.publish(11, DataPacketKind::Reliable).try_recv().value();
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().to_string().starts_with("internal error: data packet size (")) << over.error().to_string();
  h.max_size = 0;
  EXPECT_TRUE(h.publish(100000, DataPacketKind::Reliable).try_recv().value()) << "0: no limit";
  EXPECT_EQ(h.sent_sequence(h.sent.size() - 1), 5u) << "the refused packet used up number 4";

  h.refuse = true;
  auto refused = h.publish(10, DataPacketKind::Reliable).try_recv().value();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "internal error: failed to send data packet: Send");
}

TEST(DataChannelPumpTest, PacesByTheChannelsReportsAndKeepsWhatItStillHolds) {
  Harness h(250);
  for (int i = 0; i < 4; ++i) h.publish(90, DataPacketKind::Reliable);
  const auto size = h.sent.at(0).second.size();
  // 3 packets take the count over 250; the 4th waits for a report.
  EXPECT_EQ(h.sent.size(), 3u);
  EXPECT_EQ(h.pump.queued(DataPacketKind::Reliable), 1u);
  EXPECT_EQ(h.pump.buffered(DataPacketKind::Reliable), 3 * size);
  h.pump.handle(DataChannelEvent{DataChannelEvent::BufferedAmountChange{size + size / 2, DataPacketKind::Reliable}});
  EXPECT_EQ(h.sent.size(), 4u) << "the report brought the count under the threshold";
  EXPECT_LE(h.pump.retry_buffer_bytes(), h.pump.buffered(DataPacketKind::Reliable));
  EXPECT_EQ(h.pump.retry_sequences(), (std::vector<uint32_t>{3, 4}));
  h.pump.handle(DataChannelEvent{DataChannelEvent::BufferedAmountChange{1'000'000, DataPacketKind::Reliable}});
  EXPECT_EQ(h.pump.buffered(DataPacketKind::Reliable), 0u) << "more reported than counted: back to 0";
}

// A channel reports every message it passed on; the reports add up while the task has not yet
// taken them, and the task hears of them in one event that takes the whole sum.
TEST(DataChannelPumpTest, ReportsThatCameMeanwhileAreTakenInOneEvent) {
  auto [tx, rx] = zorv_rt::mpsc::unbounded_channel<DataChannelEvent>();
  auto [rtc_tx, rtc_rx] = zorv_rt::mpsc::unbounded_channel<RtcEvent>();
  session_detail::ChannelForwarder forwarder(rtc_tx, DataPacketKind::Reliable, "_reliable", tx);
  Harness h(250);
  for (int i = 0; i < 5; ++i) h.publish(90, DataPacketKind::Reliable);
  const auto size = h.sent.at(0).second.size();
  ASSERT_EQ(h.sent.size(), 3u);

  for (int i = 0; i < 3; ++i) forwarder.on_buffered_amount_change(size);
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_FALSE(rx.try_recv()) << "one event while the sum waits";
  h.pump.handle(std::move(*first));
  EXPECT_EQ(h.sent.size(), 5u) << "all three reports counted";
  EXPECT_EQ(h.pump.buffered(DataPacketKind::Reliable), 2 * size);

  forwarder.on_buffered_amount_change(size);
  auto second = rx.try_recv();
  ASSERT_TRUE(second) << "a report after the sum was taken raises a new event";
  h.pump.handle(std::move(*second));
  EXPECT_EQ(h.pump.buffered(DataPacketKind::Reliable), size);
}

// A refused message never reaches the channel, so the channel never reports it sent: counted as
// buffered, enough refusals would hold every later packet for good.
TEST(DataChannelPumpTest, RefusedMessagesAreNotCountedAsBuffered) {
  for (auto kind : {DataPacketKind::Reliable, DataPacketKind::Lossy}) {
    Harness h(250);
    h.refuse = true;
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(h.publish(90, kind).try_recv().value());
    EXPECT_EQ(h.pump.buffered(kind), 0u);
    h.refuse = false;
    auto later = h.publish(90, kind).try_recv();
    ASSERT_TRUE(later) << "the packet after the refusals still waits";
    EXPECT_TRUE(*later);
    EXPECT_EQ(h.pump.queued(kind), 0u);
  }
}

TEST(DataChannelPumpTest, ResumeSendsWhatTheServerDidNotSee) {
  Harness h(2'097'152, 2'097'152);
  for (int i = 0; i < 7; ++i) h.publish(10, DataPacketKind::Reliable);
  h.pump.handle(DataChannelEvent{DataChannelEvent::BufferedAmountChange{10'000, DataPacketKind::Reliable}});
  EXPECT_EQ(h.pump.retry_sequences().size(), 7u) << "the newest packets are kept even once passed on";
  h.sent.clear();
  h.pump.handle(DataChannelEvent{DataChannelEvent::RetryReliable{5}});
  ASSERT_EQ(h.sent.size(), 2u);
  EXPECT_EQ(h.sent_sequence(0), 6u);
  EXPECT_EQ(h.sent_sequence(1), 7u);
  h.sent.clear();
  h.pump.handle(DataChannelEvent{DataChannelEvent::RetryReliable{7}});
  EXPECT_TRUE(h.sent.empty());
}

}  // namespace
}  // namespace livekit::rtc_engine
