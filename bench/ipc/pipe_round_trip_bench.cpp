// Request and answer over the local socket, as another program sees it: the round trip of a
// let-in program reading the voice state, alone and with 100 programs at once.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ipc/pipe_server.h"
#include "ipc/state.h"
#include "ipc/tokens.h"
#include "zorv_rt/runtime.h"

namespace {

namespace fs = std::filesystem;
using namespace zorv_lib::ipc;

// Both ends use this constant: Served hands the server only its hash, Program sends the plain text
// in its auth request.
constexpr const char* kToken = "zorv_benchmarkbenchmarkbenchmarkbenchmarkbench";

// Runs the pipe server on a runtime of its own, in a new folder for each instance. Members are
// destroyed in reverse order, so runtime_ goes first, after the destructor's body has dropped
// state_ and removed the folder.
class Served {
 public:
  Served() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char name[] = "/tmp/zorv-ipc-bench-XXXXXX";
    folder_ = ::mkdtemp(name);
    socket_ = folder_ / "zorv-ipc-bench";
    zorv_lib::ConnectedApp app{.id = "0123456789abcdef", .name = "Bench", .scopes = {"voice.read"}, .created = 1,
                               .token_hash = token_hash(kToken)};
    state_ = std::make_shared<IpcState>(IpcOptions{.version = "bench"}, IpcHooks{[](std::string_view, Json) {}, [] {}},
                                        AppsFile{{app}, std::nullopt});
    // The server starts on the runtime, so the constructor polls until the socket's path exists
    // before a Program may connect.
    std::move(runtime_.spawn(pipe_server(state_, socket_), "pipe server")).detach();
    while (!fs::exists(socket_)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Served() {
    state_.reset();
    fs::remove_all(folder_);
  }
  const fs::path& socket() const { return socket_; }

 private:
  fs::path folder_, socket_;
  std::shared_ptr<IpcState> state_;
  zorv_rt::Runtime runtime_;
};

// One blocking connection, used by one thread at a time since buffer_ has no lock. A failed call
// aborts the whole run, so no numbers come from a broken connection.
class Program {
 public:
  explicit Program(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) std::abort();
    // Authenticating here keeps that exchange out of the timed trips.
    round_trip(std::string(R"({"method":"auth","id":0,"params":{"token":")") + kToken + "\"}}\n");
  }
  ~Program() { ::close(fd_); }
  // Sends one line and reads until one answer line is back.
  void round_trip(const std::string& line) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; a short send
    // aborts as well.
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) std::abort();
    for (;;) {
      // Looks in the buffer before reading, as bytes past the last newline stay for the next call.
      if (auto lf = buffer_.find('\n'); lf != std::string::npos) {
        buffer_.erase(0, lf + 1);
        return;
      }
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) std::abort();
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

// The newline ends the request; the id can repeat because a program has one request under way at a
// time.
const std::string kRequest = R"({"jsonrpc":"2.0","method":"voice.getState","id":1})" "\n";

// 10,000 round trips of one program; median and 99th percentile in microseconds.
void BM_RoundTrip(benchmark::State& state) {
  Served served;
  Program program(served.socket());
  std::vector<double> micros;
  // Room for every sample up front, so no reallocation falls between trips; keep it in step with
  // Iterations below.
  micros.reserve(10'000);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    program.round_trip(kRequest);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  // With 10,000 sorted samples these are indexes 5,000 and 9,900.
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}
BENCHMARK(BM_RoundTrip)->Iterations(10'000)->Unit(benchmark::kMicrosecond);

// 100 programs at once, each 1,000 round trips; answers per second over all of them.
void BM_HundredPrograms(benchmark::State& state) {
  Served served;
  constexpr int kPrograms = 100, kRequests = 1000;
  for (auto _ : state) {
    // Connecting and authenticating happen before the clock starts; starting the threads is timed.
    std::vector<std::unique_ptr<Program>> programs;
    for (int i = 0; i < kPrograms; ++i) programs.push_back(std::make_unique<Program>(served.socket()));
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (auto& p : programs)
      threads.emplace_back([&p] {
        for (int i = 0; i < kRequests; ++i) p->round_trip(kRequest);
      });
    for (auto& t : threads) t.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    // 100,000 answers in 2 seconds give 50,000; each iteration overwrites the last one's value.
    state.counters["answers_per_s"] = kPrograms * kRequests / seconds;
  }
}
BENCHMARK(BM_HundredPrograms)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
