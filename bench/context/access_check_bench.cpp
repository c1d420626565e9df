// The gate runs before every command a page sends: a granted and a refused call.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstdio>

#include "zorv_lib/config/context.h"

namespace {

using zorv_lib::config::AppContext;

// The context is built once, on the first call, and shared by every benchmark here. Each benchmark
// takes its gate before its timed loop, so the build is never part of a measured check. A failed
// build prints its error and aborts, so callers always get a usable reference.
const AppContext& context() {
  static const AppContext ctx = [] {
    auto built = zorv_lib::config::try_generated_context({});
    if (!built) {
      std::fprintf(stderr, "%s\n", built.error().c_str());
      std::abort();
    }
    return std::move(*built);
  }();
  return ctx;
}

void BM_CheckGranted(benchmark::State& state) {
  const auto& gate = context().access();
  for (auto _ : state) {
    auto verdict = gate.check("call_connect", "main", "http://127.0.0.1:14529/index.html?room=1#x");
    // Keeps the compiler from dropping a check whose verdict nothing else reads.
    benchmark::DoNotOptimize(verdict);
  }
}
BENCHMARK(BM_CheckGranted);

void BM_CheckGrantedPluginCommand(benchmark::State& state) {
  const auto& gate = context().access();
  for (auto _ : state) {
    auto verdict = gate.check("plugin:window|show", "main", "http://127.0.0.1:14529/");
    benchmark::DoNotOptimize(verdict);
  }
}
BENCHMARK(BM_CheckGrantedPluginCommand);

// The same command as in BM_CheckGranted, but both the window label and the page's origin differ.
void BM_CheckRefusedWindow(benchmark::State& state) {
  const auto& gate = context().access();
  for (auto _ : state) {
    auto verdict = gate.check("call_connect", "web-login", "https://accounts.example.com/login?next=/");
    benchmark::DoNotOptimize(verdict);
  }
}
BENCHMARK(BM_CheckRefusedWindow);

// Here the window is "main" again; the command and the port (14520, not 14529) differ from the
// granted plugin call.
void BM_CheckRefusedUnknownKey(benchmark::State& state) {
  const auto& gate = context().access();
  for (auto _ : state) {
    auto verdict = gate.check("plugin:dialog|message", "main", "http://127.0.0.1:14520/");
    benchmark::DoNotOptimize(verdict);
  }
}
BENCHMARK(BM_CheckRefusedUnknownKey);

}  // namespace
