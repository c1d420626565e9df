#pragma once
// The room client's one WebRTC runtime: the peer connection factory (with its network, worker
// and signaling threads) that every peer connection, track and source is made by. Made on
// first need, shared while anyone holds it, gone with its last holder; the next need makes a
// fresh one. Never blocks on the asynchronous runtime.
#include <memory>

#include "livekit_ffi/peer_connection_factory.h"

namespace livekit::rtc_engine {

class LkRuntime {
 public:
  // The live runtime, or a new one (two callers at once always get the same one).
  static std::shared_ptr<LkRuntime> instance();
  ~LkRuntime();
  LkRuntime(const LkRuntime&) = delete;
  LkRuntime& operator=(const LkRuntime&) = delete;

  const std::shared_ptr<livekit_ffi::PeerConnectionFactory>& pc_factory() const { return factory_; }

 private:
  explicit LkRuntime(std::shared_ptr<livekit_ffi::PeerConnectionFactory> factory) : factory_(std::move(factory)) {}
  std::shared_ptr<livekit_ffi::PeerConnectionFactory> factory_;
};

}  // namespace livekit::rtc_engine
