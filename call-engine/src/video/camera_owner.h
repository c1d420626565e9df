#pragma once
// Whoever runs a camera for a call. When a camera ends by itself (unplugged, failing), its
// capture thread spawns the owner's end-of-camera task, which turns the camera off for the room.
#include <boost/asio/awaitable.hpp>

namespace zorv_call {

class CameraOwner {
 public:
  virtual ~CameraOwner() = default;
  virtual boost::asio::awaitable<void> end_camera() = 0;
};

}  // namespace zorv_call
