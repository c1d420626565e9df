// Capture of a screen or window on the X display straight into the card's textures: MIT-SHM
// reads of the root window, or of a window's own pixmap through Composite (so covered parts
// are read too), with Damage telling when something new was drawn.
//
// Threading: one thread (the share's capture thread).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <zorv_win_encoder/card_share.h>

namespace zorv_call::gpu_share {

namespace card = zorv_platform::card;

enum class CaptureMode : uint8_t { DisplayByIndex, Window, FirstDisplay };

class X11CardCapture {
 public:
  static card::Result<std::unique_ptr<X11CardCapture>> open(const zorv_win_encoder::CardDevice& device,
                                                            CaptureMode mode, uint64_t id);
  ~X11CardCapture();
  X11CardCapture(const X11CardCapture&) = delete;
  X11CardCapture& operator=(const X11CardCapture&) = delete;

  // The newest picture when something was drawn since the last one; none otherwise (or while
  // the window is minimised, or smaller than 64 x 64).
  card::Result<std::optional<zorv_win_encoder::CardFrame>> next_frame();
  // The captured window was destroyed.
  bool closed();
  bool window() const;

  struct State;

 private:
  explicit X11CardCapture(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zorv_call::gpu_share
