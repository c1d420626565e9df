#include "rtc_engine/lk_runtime.h"

#include <mutex>

#include "webrtc_bridge/webrtc.h"
#include "zorv_rt/env.h"
#include "zorv_rt/log.h"

namespace livekit::rtc_engine {

namespace {
constexpr std::string_view kTarget = "livekit::rtc_engine::lk_runtime";
}

std::shared_ptr<LkRuntime> LkRuntime::instance() {
  // Held while a new runtime and its threads are made, so at most one is made at a time. The
  // slot holds the runtime weakly: it never keeps one alive (lock() never revives one whose
  // count reached zero).
  static std::mutex mutex;
  static std::weak_ptr<LkRuntime> slot;
  std::lock_guard lock(mutex);
  if (auto live = slot.lock()) return live;
  zorv_rt::logger(kTarget)->debug("LkRuntime::new()");
  webrtc_bridge::webrtc::ffi::init_log_forwarding();  // installs the sink once per process
  livekit_ffi::PeerConnectionFactoryOptions options{.zero_playout_delay = false, .warp = true};
  // ZORV_WEBRTC_LOOPBACK=1: gather on loopback interfaces only, for a media server on this
  // machine with no network (the library otherwise leaves loopback out).
  options.loopback_only = zorv_rt::env_var_once("ZORV_WEBRTC_LOOPBACK") == "1";
  std::shared_ptr<LkRuntime> runtime(new LkRuntime(livekit_ffi::create_peer_connection_factory(options)));
  slot = runtime;
  return runtime;
}

LkRuntime::~LkRuntime() {
  zorv_rt::logger(kTarget)->debug("LkRuntime::drop()");
  factory_.reset();
}

}  // namespace livekit::rtc_engine
