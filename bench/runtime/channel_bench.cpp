// Messages per second through the kit's MPSC channels, each against an anchor measured in
// the same run:
// - the unbounded channel (the consumer a runtime task) against a plain mutex + deque +
//   condition variable queue with a consumer thread, both fed by the same producers: plain
//   threads, or runtime tasks that let others run every few sends;
// - the bounded channel (room for 1024) against Asio's experimental concurrent_channel of the
//   same size, both driven alike: the consumer is a runtime task that takes what is ready
//   before it waits, the producers are plain threads (a send that finds no room waits on a
//   future from the runtime) or runtime tasks, and every send tries first and waits only
//   for room. BM_BoundedChannelAwaitEach runs ours through its awaitables alone.
//
// Run on a quiet machine and alternate the two sides over several repetitions, e.g.
//   zorv_runtime_bench --benchmark_filter=Bounded --benchmark_repetitions=5
//                      --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "zorv_rt/mpsc.h"
#include "zorv_rt/runtime.h"

namespace {

namespace asio = boost::asio;

constexpr int64_t kMessages = 200000;
constexpr size_t kBoundedCapacity = 1024;
// A producer task yields after this many sends that never wait (the unbounded channel's).
constexpr int64_t kYieldEvery = 64;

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

int64_t total_messages(int producers) { return kMessages / producers * producers; }

zorv_rt::RuntimeOptions bench_runtime() {
  zorv_rt::RuntimeOptions options;
  options.worker_threads = 2;
  return options;
}

enum class Producers { threads, tasks };

template <class Send>
asio::awaitable<void> produce_yielding(Send send, int64_t count) {
  auto ex = co_await asio::this_coro::executor;
  for (int64_t i = 0; i < count; ++i) {
    send(Message{i});
    if ((i + 1) % kYieldEvery == 0) co_await asio::post(ex, asio::use_awaitable);
  }
}

// Runs the producers of a non-waiting `send` to the end.
template <class Send>
void run_producers(zorv_rt::Runtime& rt, int producers, Producers kind, Send send) {
  if (kind == Producers::threads) {
    auto threads = start_producers(producers, send);
    for (auto& t : threads) t.join();
  } else {
    std::vector<zorv_rt::JoinHandle<void>> tasks;
    for (int p = 0; p < producers; ++p) tasks.push_back(rt.spawn(produce_yielding(send, kMessages / producers)));
    for (auto& t : tasks) (void)t.join_blocking();
  }
}

// range(0): producers; range(1): 0 for plain threads, 1 for runtime tasks.
void BM_MutexDequeCondvar(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  const auto kind = state.range(1) ? Producers::tasks : Producers::threads;
  zorv_rt::Runtime rt(bench_runtime());
  for (auto _ : state) {
    BaselineQueue q;
    int64_t total = total_messages(producers), sum = 0;
    std::thread consumer([&] {
      for (int64_t i = 0; i < total; ++i) sum += q.pop().value;
    });
    run_producers(rt, producers, kind, [&q](Message m) { q.push(m); });
    consumer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * total_messages(producers));
}

void BM_UnboundedChannel(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  const auto kind = state.range(1) ? Producers::tasks : Producers::threads;
  zorv_rt::Runtime rt(bench_runtime());
  for (auto _ : state) {
    auto [tx, rx] = zorv_rt::mpsc::unbounded_channel<Message>();
    auto consumer = rt.spawn([](zorv_rt::mpsc::UnboundedReceiver<Message> rx) -> asio::awaitable<int64_t> {
      int64_t sum = 0;
      while (auto m = co_await rx.recv()) sum += m->value;
      co_return sum;
    }(std::move(rx)));
    run_producers(rt, producers, kind, [tx = tx](Message m) { (void)tx.send(m); });
    { auto done = std::move(tx); }
    benchmark::DoNotOptimize(consumer.join_blocking());
  }
  state.SetItemsProcessed(state.iterations() * total_messages(producers));
}

// The two bounded channels behind one face, so that both run the same producers and the
// same consumer. Ours is driven like the anchor (try first, then wait), or, with
// `TryFirst` false, through its awaitable send and recv alone (which try first inside, at
// the cost of a coroutine frame per message).
template <bool TryFirst>
struct OurBounded {
  using Tx = zorv_rt::mpsc::Sender<Message>;
  using Rx = zorv_rt::mpsc::Receiver<Message>;

  static std::pair<Tx, Rx> make(zorv_rt::Runtime&) { return zorv_rt::mpsc::channel<Message>(kBoundedCapacity); }
  static void send_from_thread(zorv_rt::Runtime& rt, const Tx& tx, Message m) {
    if (!tx.try_send(m)) (void)rt.block_on(tx.send(m));
  }
  static asio::awaitable<void> send(const Tx& tx, Message m) {
    if constexpr (TryFirst) {
      if (tx.try_send(m)) co_return;
    }
    (void)co_await tx.send(m);
  }
  static asio::awaitable<int64_t> receive(Rx& rx) {
    if constexpr (TryFirst) {
      if (auto m = rx.try_recv()) co_return m->value;
    }
    auto m = co_await rx.recv();
    co_return m->value;
  }
};

struct AsioBounded {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Message)>;
  using Tx = std::shared_ptr<Channel>;
  using Rx = std::shared_ptr<Channel>;

  static std::pair<Tx, Rx> make(zorv_rt::Runtime& rt) {
    auto ch = std::make_shared<Channel>(rt.io().get_executor(), kBoundedCapacity);
    return {ch, ch};
  }
  static void send_from_thread(zorv_rt::Runtime&, const Tx& tx, Message m) {
    const boost::system::error_code ok;
    if (!tx->try_send(ok, m)) tx->async_send(ok, m, asio::use_future).get();
  }
  static asio::awaitable<void> send(const Tx& tx, Message m) {
    const boost::system::error_code ok;
    if (!tx->try_send(ok, m)) co_await tx->async_send(ok, m, asio::use_awaitable);
  }
  static asio::awaitable<int64_t> receive(Rx& rx) {
    int64_t value = 0;
    if (rx->try_receive([&value](boost::system::error_code, Message m) { value = m.value; })) co_return value;
    auto m = co_await rx->async_receive(asio::use_awaitable);
    co_return m.value;
  }
};

template <class Ch>
asio::awaitable<int64_t> consume(typename Ch::Rx rx, int64_t total) {
  int64_t sum = 0;
  for (int64_t i = 0; i < total; ++i) sum += co_await Ch::receive(rx);
  co_return sum;
}

template <class Ch>
asio::awaitable<void> produce(typename Ch::Tx tx, int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    Message m{i};
    co_await Ch::send(tx, m);
  }
}

// range(0): producers; range(1): 0 for plain threads, 1 for runtime tasks.
template <class Ch>
void BM_Bounded(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  const auto kind = state.range(1) ? Producers::tasks : Producers::threads;
  const int64_t per_producer = kMessages / producers;
  zorv_rt::Runtime rt(bench_runtime());
  for (auto _ : state) {
    auto [tx, rx] = Ch::make(rt);
    auto consumer = rt.spawn(consume<Ch>(std::move(rx), total_messages(producers)));
    if (kind == Producers::threads) {
      auto threads = start_producers(producers, [&rt, tx = tx](Message m) { Ch::send_from_thread(rt, tx, m); });
      for (auto& t : threads) t.join();
    } else {
      std::vector<zorv_rt::JoinHandle<void>> tasks;
      for (int p = 0; p < producers; ++p) tasks.push_back(rt.spawn(produce<Ch>(tx, per_producer)));
      for (auto& t : tasks) (void)t.join_blocking();
    }
    benchmark::DoNotOptimize(consumer.join_blocking());
  }
  state.SetItemsProcessed(state.iterations() * total_messages(producers));
}

void producer_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"producers", "tasks"});
  for (int tasks : {0, 1})
    for (int producers : {1, 4}) b->Args({producers, tasks});
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

// Producer threads try first either way: the tasks alone.
void task_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"producers", "tasks"});
  for (int producers : {1, 4}) b->Args({producers, 1});
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_MutexDequeCondvar)->Apply(producer_args);
BENCHMARK(BM_UnboundedChannel)->Apply(producer_args);
BENCHMARK(BM_Bounded<OurBounded<true>>)->Name("BM_BoundedChannel")->Apply(producer_args);
BENCHMARK(BM_Bounded<OurBounded<false>>)->Name("BM_BoundedChannelAwaitEach")->Apply(task_args);
BENCHMARK(BM_Bounded<AsioBounded>)->Name("BM_AsioConcurrentChannel")->Apply(producer_args);

}  // namespace
