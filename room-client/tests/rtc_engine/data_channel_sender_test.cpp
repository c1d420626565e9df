/*
 * Tests the sender that paces frames onto a data channel by counting the bytes still buffered.
 * Packets go out while the count is at or below a threshold, sending raises the count, and the
 * channel's report of bytes sent lowers it. A fake channel records packet sizes and lets a test
 * make those reports itself. The flush rule and the one-frame queue are tested directly, the full
 * loop on a runtime.
 */
#include <gtest/gtest.h>

#include <thread>

#include "rtc_engine/data_channel_sender.h"
#include "zorv_rt/runtime.h"

namespace livekit::rtc_engine {
namespace {

using namespace std::chrono_literals;

class FakeChannel : public SendChannel {
 public:
  std::string label() const override { return "_data_track"; }
  bool send(const Packet& packet) override {
    std::lock_guard lock(mutex);
    if (refuse) return false;
    sent.push_back(packet.size());
    return true;
  }
  void on_bytes_sent(std::function<void(uint64_t)> cb) override {
    std::lock_guard lock(mutex);
    callback = std::move(cb);
  }
  void report(uint64_t n) {
    std::function<void(uint64_t)> cb;
    {
      std::lock_guard lock(mutex);
      // The callback is copied under the lock and called without it. The mutex is not recursive,
      // so a callback that came back into send() would otherwise deadlock.
      cb = callback;
    }
    if (cb) cb(n);
  }
  std::vector<size_t> sizes() {
    std::lock_guard lock(mutex);
    return sent;
  }
  // Polls for about two seconds, since the sender runs on another thread.
  bool wait_sizes(size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (sizes().size() >= n) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  bool registered() {
    std::lock_guard lock(mutex);
    return bool(callback);
  }

  std::mutex mutex;
  bool refuse = false;
  std::vector<size_t> sent;
  std::function<void(uint64_t)> callback;
};

// One packet per size, filled with a constant byte; {5000, 5000} gives a frame of two packets.
Frame frame_of(std::initializer_list<size_t> sizes) {
  Frame f;
  for (auto s : sizes) f.emplace_back(s, uint8_t{7});
  return f;
}

TEST(DataChannelSenderTest, FlushRule) {
  FakeChannel channel;
  std::deque<Packet> pending{Packet(500), Packet(300)};
  // 8000 is below 8192, so the 500 byte packet goes and raises the count to 8500. That is over the
  // threshold, so the 300 byte packet stays queued.
  uint64_t buffered = 8000;
  flush_pending(channel, pending, buffered, 8192);
  EXPECT_EQ(channel.sizes(), (std::vector<size_t>{500}));
  EXPECT_EQ(buffered, 8500u);
  EXPECT_EQ(pending.size(), 1u);

  FakeChannel at_threshold;
  std::deque<Packet> one{Packet(10)};
  uint64_t exactly = 8192;
  flush_pending(at_threshold, one, exactly, 8192);
  EXPECT_EQ(at_threshold.sizes().size(), 1u) << "at the threshold flushing goes on";
}

// Mended: a refused packet is not counted as buffered (nothing will ever report it sent).
TEST(DataChannelSenderTest, RefusedPacketIsNotCounted) {
  FakeChannel channel;
  channel.refuse = true;
  std::deque<Packet> pending{Packet(6000), Packet(6000)};
  uint64_t buffered = 0;
  flush_pending(channel, pending, buffered, 8192);
  EXPECT_EQ(buffered, 0u);
  // Refused packets are dropped, not kept for another try.
  EXPECT_TRUE(pending.empty());
}

TEST(DataChannelSenderTest, OneFrameWaitsANewerOneReplacesIt) {
  auto [close_tx, close_rx] = zorv_rt::watch::channel<bool>(false);
  auto channel = std::make_shared<FakeChannel>();
  // run() is never started, so nothing drains the queue. Each send then returns the frame it
  // pushed out: none at first, then the one of 1 byte, then the one of 2 bytes.
  DataChannelSender sender({channel, close_rx, 8192});
  EXPECT_FALSE(sender.send(frame_of({1})));
  auto first = sender.send(frame_of({2}));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)[0].size(), 1u);
  auto second = sender.send(frame_of({3}));
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)[0].size(), 2u);
}

TEST(DataChannelSenderTest, PacesByTheBufferedAmount) {
  zorv_rt::Runtime rt;
  auto [close_tx, close_rx] = zorv_rt::watch::channel<bool>(false);
  auto channel = std::make_shared<FakeChannel>();
  auto sender = std::make_shared<DataChannelSender>(DataChannelSenderOptions{channel, close_rx, 8192});
  // The sender is passed as a parameter because parameters are kept in the coroutine's own frame.
  // A capture would live in the temporary lambda, which is gone before the coroutine finishes.
  auto task = rt.spawn([](std::shared_ptr<DataChannelSender> s) -> boost::asio::awaitable<void> { co_await s->run(); }(sender));
  // Waits until the sender has registered its callback, as report() does nothing without one.
  for (int i = 0; i < 1000 && !channel->registered(); ++i) std::this_thread::sleep_for(1ms);

  // The first packet raises the count from 0 to 5000, still under 8192, so the second follows and
  // brings it to 10000.
  sender->send(frame_of({5000, 5000}));
  ASSERT_TRUE(channel->wait_sizes(2)) << "the second packet goes while the count is still below the threshold";
  sender->send(frame_of({100}));
  // Gives a frame sent too early the time to show up before the size check.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(channel->sizes().size(), 2u) << "10000 bytes buffered: the next frame waits";
  channel->report(4000);  // 6000 buffered, at or below the threshold: the waiting frame goes
  ASSERT_TRUE(channel->wait_sizes(3));
  // Only 6100 bytes are counted by now. Subtracting a million from an unsigned count would wrap to
  // a huge number and hold back the next frame for good.
  channel->report(1'000'000);  // more than counted: reset to 0, logged
  sender->send(frame_of({1}));
  ASSERT_TRUE(channel->wait_sizes(4));

  // The close signal ends run(), which lets the join below return.
  close_tx.send(true);
  ASSERT_TRUE(task.join_blocking());
}

}  // namespace
}  // namespace livekit::rtc_engine
