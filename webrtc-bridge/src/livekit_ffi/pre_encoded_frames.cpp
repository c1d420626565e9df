/*
 * Keeps the process's one pre-encoded buffer maker behind a mutex, and the pacing switch taken
 * from the environment.
 */
#include "livekit_ffi/pre_encoded_frames.h"

#include <zorv_rt/env.h>

#include <mutex>

namespace livekit_ffi {

namespace {

std::mutex& maker_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<PreEncodedBufferMaker>& maker_slot() {
  static auto* slot = new std::shared_ptr<PreEncodedBufferMaker>();  // outlives late frames at exit
  return *slot;
}

}  // namespace

void set_pre_encoded_buffer_maker(std::shared_ptr<PreEncodedBufferMaker> maker) {
  std::lock_guard lock(maker_mutex());
  maker_slot() = std::move(maker);
}

std::shared_ptr<PreEncodedBufferMaker> pre_encoded_buffer_maker() {
  // The pointer is copied under the lock, so the caller's maker stays alive even when another
  // thread replaces it meanwhile.
  std::lock_guard lock(maker_mutex());
  return maker_slot();
}

bool encoded_pacing_enabled() {
  static const bool enabled = zorv_rt::env_var("ZORV_ENCODED_PACING") != "off";
  return enabled;
}

}  // namespace livekit_ffi
