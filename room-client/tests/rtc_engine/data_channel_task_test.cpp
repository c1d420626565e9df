// The rules of the session's outgoing data, driven directly: numbering, the size limit,
// pacing by the channel's reports, and the packets kept for a resume.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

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
  size_t batches = 0;
  bool open = true;     // what the channel's state changes said
  bool refuse = false;  // what the library does
  // Verdicts of the library not given yet (the harness's `hold`), and refused bytes reported.
  bool hold = false;
  std::vector<std::pair<std::vector<size_t>, DataChannelPump::Sent>> held;
  std::vector<std::pair<DataPacketKind, uint64_t>> refused_reports;
  bool report_at_once = true;  // publish() hands the task the refusal reports as they come
  DataChannelPump pump;

  explicit Harness(uint64_t threshold = 2'097'152, uint64_t keep = 0, std::shared_ptr<SentReports> reports = nullptr)
      : pump(options(threshold, keep, std::move(reports))) {}
  DataChannelPump::Options options(uint64_t threshold, uint64_t keep, std::shared_ptr<SentReports> reports) {
    DataChannelPump::Options o;
    o.reliable_sent = std::move(reports);
    o.send = [this](DataPacketKind k, DataChannelPump::Packets packets, DataChannelPump::Sent done) {
      ++batches;
      std::vector<size_t> refused;
      for (size_t i = 0; i < packets.size(); ++i) {
        if (refuse) {
          refused.push_back(i);
        } else {
          sent.emplace_back(k, *packets[i]);
        }
      }
      if (hold) {
        held.emplace_back(std::move(refused), std::move(done));
      } else {
        done(std::move(refused));
      }
    };
    o.open = [this](DataPacketKind) { return open; };
    o.refused = [this](DataPacketKind k, uint64_t bytes) { refused_reports.emplace_back(k, bytes); };
    o.reliable_sequence = &sequence;
    o.max_message_size = &max_size;
    o.lossy_threshold = o.reliable_threshold = threshold;
    o.retry_keep_bytes = keep;
    return o;
  }
  // The library's verdicts held back, given now.
  void give_verdicts() {
    for (auto& [refused, done] : std::exchange(held, {})) done(std::move(refused));
  }
  // The reports of refused bytes reach the task, as the session sends them.
  void report_refusals() {
    for (auto [kind, bytes] : std::exchange(refused_reports, {}))
      pump.handle(DataChannelEvent{DataChannelEvent::BufferedAmountChange{bytes, kind}});
  }
  DataChannelEvent event(size_t payload, DataPacketKind kind, zorv_rt::oneshot::Sender<EngineResult> tx) {
    lp::UserPacket user;
    user.payload.assign(payload, 'x');
    lp::DataPacket p;
    p.value = lp::DataPacket::User{std::move(user)};
    return DataChannelEvent{DataChannelEvent::PublishData{std::move(p), kind, std::move(tx)}};
  }
  zorv_rt::oneshot::Receiver<EngineResult> publish(size_t payload, DataPacketKind kind, uint32_t seq = 0) {
    lp::UserPacket user;
    user.payload.assign(payload, 'x');
    lp::DataPacket p;
    p.sequence = seq;
    p.value = lp::DataPacket::User{std::move(user)};
    auto [tx, rx] = zorv_rt::oneshot::channel<EngineResult>();
    pump.handle(DataChannelEvent{DataChannelEvent::PublishData{std::move(p), kind, std::move(tx)}});
    if (report_at_once) report_refusals();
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

  h.open = false;
  h.refuse = true;
  auto refused = h.publish(10, DataPacketKind::Reliable).try_recv().value();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "internal error: failed to send data packet: Send");
}

// A publisher hears of its packet once it is handed to an open channel, not once the library's
// thread got to it; a channel not open waits for the library's verdict.
TEST(DataChannelPumpTest, AnOpenChannelAnswersAtHandOverAClosedOneWithTheLibrary) {
  Harness h;
  h.hold = true;
  auto early = h.publish(10, DataPacketKind::Reliable);
  EXPECT_TRUE(early.try_recv().value()) << "answered before the library's verdict";
  h.open = false;
  h.refuse = true;
  auto late = h.publish(10, DataPacketKind::Reliable);
  EXPECT_FALSE(late.try_recv()) << "waits for the library";
  h.give_verdicts();
  auto verdict = late.try_recv().value();
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error().to_string(), "internal error: failed to send data packet: Send");
}

// A channel that closes between the task's look and the library's send refuses a packet whose
// publisher was already told it went: its bytes come off the count, and it stays kept for a
// resume as a packet lost with the connection does.
TEST(DataChannelPumpTest, ARefusalAfterTheAnswerIsCountedOffAndKeptForAResume) {
  Harness h(2'097'152, 2'097'152);
  h.report_at_once = false;
  h.refuse = true;
  EXPECT_TRUE(h.publish(10, DataPacketKind::Reliable).try_recv().value());
  ASSERT_EQ(h.refused_reports.size(), 1u);
  EXPECT_GT(h.pump.buffered(DataPacketKind::Reliable), 0u);
  h.report_refusals();
  EXPECT_EQ(h.pump.buffered(DataPacketKind::Reliable), 0u);
  EXPECT_EQ(h.pump.retry_sequences(), (std::vector<uint32_t>{1}));
  h.refuse = false;
  h.pump.handle(DataChannelEvent{DataChannelEvent::RetryReliable{0}});
  ASSERT_EQ(h.sent.size(), 1u);
  EXPECT_EQ(h.sent_sequence(0), 1u);
}

// What the events of one wake-up hand over reaches the library as one batch per channel, in
// the order the events came.
TEST(DataChannelPumpTest, OneWakeUpsPacketsGoToTheLibraryTogether) {
  Harness h;
  std::vector<zorv_rt::oneshot::Receiver<EngineResult>> answers;
  for (int i = 0; i < 5; ++i) {
    auto [tx, rx] = zorv_rt::oneshot::channel<EngineResult>();
    h.pump.take(h.event(10 + i, DataPacketKind::Reliable, std::move(tx)));
    answers.push_back(std::move(rx));
  }
  EXPECT_TRUE(h.sent.empty()) << "nothing goes before the flush";
  h.pump.flush();
  EXPECT_EQ(h.batches, 1u);
  ASSERT_EQ(h.sent.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(h.sent_sequence(i), i + 1);
    EXPECT_TRUE(answers[i].try_recv().value());
  }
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

// A channel reports every message it passed on. While nothing waits for room the reports only
// add up, and the task takes their sum when it next wakes; while a packet waits, the first
// report of a sum wakes the task, once.
TEST(DataChannelPumpTest, ReportsWakeTheTaskOnlyWhileAPacketWaitsForRoom) {
  auto [tx, rx] = zorv_rt::mpsc::unbounded_channel<DataChannelEvent>();
  auto [rtc_tx, rtc_rx] = zorv_rt::mpsc::unbounded_channel<RtcEvent>();
  session_detail::ChannelForwarder forwarder(rtc_tx, DataPacketKind::Reliable, "_reliable", tx);
  Harness h(250, 0, forwarder.sent);
  for (int i = 0; i < 2; ++i) h.publish(90, DataPacketKind::Reliable);
  const auto size = h.sent.at(0).second.size();

  for (int i = 0; i < 2; ++i) forwarder.on_buffered_amount_change(size);
  EXPECT_FALSE(rx.try_recv()) << "nothing waits: no wake-up";
  for (int i = 0; i < 4; ++i) h.publish(90, DataPacketKind::Reliable);
  EXPECT_EQ(h.sent.size(), 5u) << "the next wake-up counted the two reports: three more went";
  EXPECT_EQ(h.pump.queued(DataPacketKind::Reliable), 1u);
  EXPECT_EQ(h.pump.buffered(DataPacketKind::Reliable), 3 * size);

  for (int i = 0; i < 2; ++i) forwarder.on_buffered_amount_change(size);
  auto wake = rx.try_recv();
  ASSERT_TRUE(wake) << "a packet waits: the report wakes the task";
  EXPECT_FALSE(rx.try_recv()) << "one wake-up while the sum waits";
  h.pump.handle(std::move(*wake));
  EXPECT_EQ(h.sent.size(), 6u) << "both reports counted";
  EXPECT_EQ(h.pump.queued(DataPacketKind::Reliable), 0u);
  EXPECT_EQ(h.pump.buffered(DataPacketKind::Reliable), 2 * size);

  forwarder.on_buffered_amount_change(size);
  EXPECT_FALSE(rx.try_recv()) << "nothing waits any more";
}

// The channel reports from the library's thread while the task runs on its own: however the
// two interleave, a packet that waits for room is sent once the room is there.
TEST(DataChannelPumpTest, NoPacketWaitsForAReportTheTaskMissed) {
  constexpr int kPackets = 10'000;
  auto [tx, rx] = zorv_rt::mpsc::unbounded_channel<DataChannelEvent>();
  auto [rtc_tx, rtc_rx] = zorv_rt::mpsc::unbounded_channel<RtcEvent>();
  session_detail::ChannelForwarder forwarder(rtc_tx, DataPacketKind::Reliable, "_reliable", tx);
  // The library: passes each message on as soon as it can, from a thread of its own.
  std::mutex mutex;
  std::condition_variable handed;
  std::deque<size_t> in_buffer;
  std::atomic<int> passed_on{0};
  std::atomic<bool> stop{false};
  std::thread library([&] {
    std::unique_lock lock(mutex);
    while (!stop) {
      if (in_buffer.empty()) {
        handed.wait(lock);
        continue;
      }
      const size_t size = in_buffer.front();
      in_buffer.pop_front();
      lock.unlock();
      ++passed_on;
      forwarder.on_buffered_amount_change(size);
      lock.lock();
    }
  });
  std::atomic<uint32_t> sequence{1};
  std::atomic<uint64_t> max_size{0};
  DataChannelPump::Options o;
  o.send = [&](DataPacketKind, DataChannelPump::Packets packets, DataChannelPump::Sent done) {
    {
      std::lock_guard lock(mutex);
      for (auto& p : packets) in_buffer.push_back(p->size());
    }
    handed.notify_one();
    done({});
  };
  o.open = [](DataPacketKind) { return true; };
  o.reliable_sent = forwarder.sent;
  o.reliable_sequence = &sequence;
  o.max_message_size = &max_size;
  o.reliable_threshold = 300;  // two or three packets in the channel at a time
  DataChannelPump pump(std::move(o));
  // Bursts of five: the first three go at once, and the channel reports them while the fourth
  // finds no room. Each burst must get through before the next.
  Harness make;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int published = 0;
  while (published < kPackets && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 5; ++i, ++published) {
      auto [answer_tx, answer_rx] = zorv_rt::oneshot::channel<EngineResult>();
      pump.handle(make.event(90, DataPacketKind::Reliable, std::move(answer_tx)));
    }
    while (passed_on < published && std::chrono::steady_clock::now() < deadline) {
      if (auto event = rx.try_recv()) {
        pump.handle(std::move(*event));
      } else {
        std::this_thread::yield();
      }
    }
  }
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  handed.notify_one();
  library.join();
  EXPECT_EQ(passed_on.load(), published) << pump.queued(DataPacketKind::Reliable) << " still waiting";
  EXPECT_EQ(published, kPackets);
}

// A refused message never reaches the channel, so the channel never reports it sent: counted as
// buffered, enough refusals would hold every later packet for good.
TEST(DataChannelPumpTest, RefusedMessagesAreNotCountedAsBuffered) {
  for (auto kind : {DataPacketKind::Reliable, DataPacketKind::Lossy}) {
    Harness h(250);
    h.open = false;
    h.refuse = true;
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(h.publish(90, kind).try_recv().value());
    EXPECT_EQ(h.pump.buffered(kind), 0u);
    h.open = true;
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
