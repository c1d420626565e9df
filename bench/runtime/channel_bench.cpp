// Messages per second through the unbounded MPSC channel (producers on plain threads, the
// consumer a runtime task), against a plain mutex + deque + condition variable queue with
// a consumer thread, measured in the same run.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "zorv_rt/mpsc.h"
#include "zorv_rt/runtime.h"

namespace {

constexpr int64_t kMessages = 200000;

struct Message {
  int64_t value;
};

class BaselineQueue {
 public:
  void push(Message m) {
    {
      std::lock_guard lock(mu_);
      q_.push_back(m);
    }
    cv_.notify_one();
  }
  Message pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !q_.empty(); });
    Message m = q_.front();
    q_.pop_front();
    return m;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> q_;
};

template <class Send>
std::vector<std::thread> start_producers(int producers, Send send) {
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p)
    threads.emplace_back([=] {
      for (int64_t i = 0; i < kMessages / producers; ++i) send(Message{i});
    });
  return threads;
}

void BM_MutexDequeCondvar(benchmark::State& state) {
  int producers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    BaselineQueue q;
    int64_t total = kMessages / producers * producers, sum = 0;
    std::thread consumer([&] {
      for (int64_t i = 0; i < total; ++i) sum += q.pop().value;
    });
    auto threads = start_producers(producers, [&q](Message m) { q.push(m); });
    for (auto& t : threads) t.join();
    consumer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * (kMessages / producers * producers));
}

void BM_UnboundedChannel(benchmark::State& state) {
  int producers = static_cast<int>(state.range(0));
  zorv_rt::RuntimeOptions options;
  options.worker_threads = 2;
  zorv_rt::Runtime rt(options);
  for (auto _ : state) {
    auto [tx, rx] = zorv_rt::mpsc::unbounded_channel<Message>();
    auto consumer = rt.spawn([](zorv_rt::mpsc::UnboundedReceiver<Message> rx) -> boost::asio::awaitable<int64_t> {
      int64_t sum = 0;
      while (auto m = co_await rx.recv()) sum += m->value;
      co_return sum;
    }(std::move(rx)));
    auto threads = start_producers(producers, [tx = tx](Message m) { (void)tx.send(m); });
    { auto done = std::move(tx); }
    for (auto& t : threads) t.join();
    benchmark::DoNotOptimize(consumer.join_blocking());
  }
  state.SetItemsProcessed(state.iterations() * (kMessages / producers * producers));
}

BENCHMARK(BM_MutexDequeCondvar)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnboundedChannel)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
