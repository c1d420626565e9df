#pragma once
// What media protection's bridge objects keep of the bridge runtime: a share of its ownership and
// its signaling thread. Made from any shared runtime that has `signaling_thread()`.
#include <memory>

#include <api/task_queue/task_queue_base.h>

namespace livekit_ffi {

struct RuntimeRef {
  RuntimeRef() = default;
  RuntimeRef(std::shared_ptr<const void> owner, webrtc::TaskQueueBase* signaling)
      : owner(std::move(owner)), signaling_thread(signaling) {}
  template <class Runtime>
    requires requires(const Runtime& r) { r.signaling_thread(); }
  RuntimeRef(std::shared_ptr<Runtime> runtime)  // NOLINT(google-explicit-constructor)
      : owner(runtime), signaling_thread(runtime ? runtime->signaling_thread() : nullptr) {}

  std::shared_ptr<const void> owner;
  webrtc::TaskQueueBase* signaling_thread = nullptr;
};

}  // namespace livekit_ffi
