/*
 * Keeps one state per window number behind one mutex: reset and forget decide which numbers have a
 * state, and with() edits it in place, so a step must not keep its reference.
 */
#include "pictures/picture_window_state.h"

namespace zorv_lib::pictures {

void PictureViews::reset(PictureWindowId id) {
  std::lock_guard lock(mutex_);
  states_.insert_or_assign(id, PictureWindowState{});
}

void PictureViews::forget(PictureWindowId id) {
  std::lock_guard lock(mutex_);
  states_.erase(id);
}

bool PictureViews::with(PictureWindowId id, const std::function<void(PictureWindowState&)>& step) {
  std::lock_guard lock(mutex_);
  auto it = states_.find(id);
  if (it == states_.end()) return false;
  step(it->second);
  return true;
}

PictureViews& picture_views() {
  static PictureViews views;
  return views;
}

}  // namespace zorv_lib::pictures
