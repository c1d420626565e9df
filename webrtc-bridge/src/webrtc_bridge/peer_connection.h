#pragma once
// Engine side of the peer connection's asynchronous operations (module
// webrtc_bridge::peer_connection::ffi): the context box that travels with one operation and the
// completion entries that hand it back, exactly once, on the signaling thread.
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include "livekit_ffi/records.h"

namespace livekit_ffi {
class SessionDescription;
}

namespace webrtc_bridge::peer_connection::ffi {

// An owned value of any type: the engine's completion state for one operation. Destroying a
// context that was never handed back (the library dropped its observer) destroys the value.
class PeerContext {
 public:
  template <class T>
  static std::unique_ptr<PeerContext> make(T value) {
    auto* held = new T(std::move(value));
    return std::unique_ptr<PeerContext>(new PeerContext(held, &typeid(T), [](void* p) { delete static_cast<T*>(p); }));
  }

  // Moves the value out; the caller names the type it stored.
  template <class T>
  T take() {
    if (*type_ != typeid(T)) wrong_type();
    return std::move(*static_cast<T*>(value_));
  }

  ~PeerContext();
  PeerContext(const PeerContext&) = delete;
  PeerContext& operator=(const PeerContext&) = delete;

 private:
  PeerContext(void* value, const std::type_info* type, void (*destroy)(void*))
      : value_(value), type_(type), destroy_(destroy) {}
  [[noreturn]] static void wrong_type();

  void* value_;
  const std::type_info* type_;
  void (*destroy_)(void*);
};

using PeerContextBox = std::unique_ptr<PeerContext>;
using SessionDescriptionOwner = std::unique_ptr<livekit_ffi::SessionDescription>;

// The engine passes each completion as a plain function together with its context.
using OnSdpSuccess = void (*)(PeerContextBox, SessionDescriptionOwner);
using OnSdpError = void (*)(PeerContextBox, livekit_ffi::RtcError);
using OnComplete = void (*)(PeerContextBox, livekit_ffi::RtcError);
using OnStats = void (*)(PeerContextBox, std::string json);

// The callback entries; each runs the engine function under its label's guard.
namespace create_offer {
void on_success(OnSdpSuccess fn, PeerContextBox ctx, SessionDescriptionOwner desc);
void on_error(OnSdpError fn, PeerContextBox ctx, livekit_ffi::RtcError error);
}  // namespace create_offer
namespace create_answer {
void on_success(OnSdpSuccess fn, PeerContextBox ctx, SessionDescriptionOwner desc);
void on_error(OnSdpError fn, PeerContextBox ctx, livekit_ffi::RtcError error);
}  // namespace create_answer
namespace set_local_description {
void on_complete(OnComplete fn, PeerContextBox ctx, livekit_ffi::RtcError error);
}
namespace set_remote_description {
void on_complete(OnComplete fn, PeerContextBox ctx, livekit_ffi::RtcError error);
}
namespace add_ice_candidate {
void on_complete(OnComplete fn, PeerContextBox ctx, livekit_ffi::RtcError error);
}
namespace get_stats {
void on_stats(OnStats fn, PeerContextBox ctx, std::string json);
}

}  // namespace webrtc_bridge::peer_connection::ffi
