/*
 * Runs the context build on a thread of its own with a chosen stack size and waits for it, so the
 * caller sees a plain function call. Input and result travel through one job record on the
 * caller's stack, and any failure ends the process with status 101.
 */
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "zorv_lib/config/context.h"

namespace zorv_lib::config {
namespace {

struct ThreadJob {
  AssetTable assets;
  ContextSources sources;
  // Empty until the build has returned, which tells a missing result from a failed one.
  std::optional<std::expected<AppContext, std::string>> result;
};

void* context_closure(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  // The system keeps 15 characters of a thread name.
  const std::string name(kContextThreadName.substr(0, 15));
  pthread_setname_np(pthread_self(), name.c_str());
  job->result.emplace(try_generated_context(std::move(job->assets), job->sources));
  return nullptr;
}

[[noreturn]] void fail_start(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::exit(101);
}

}  // namespace

AppContext build_context_thread(AssetTable assets, ContextSources sources) {
  ThreadJob job{std::move(assets), std::move(sources), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, context_closure, &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error number instead of setting errno.
  if (rc != 0) fail_start(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  // The thread works on the local job, so it must have ended before job is read or leaves scope.
  pthread_join(thread, nullptr);
  if (!job.result || !job.result->has_value())
    fail_start("the generated context failed during its creation: " +
               (job.result ? job.result->error() : std::string("the context thread ended without a result")));
  return std::move(**job.result);
}

}  // namespace zorv_lib::config
