#pragma once
// Whose media cannot be decrypted now, as one room-event loop follows it: when a participant turns
// undecryptable and when it can be read again, and whether its video then needs key frames (after
// a gap of at least a second, or soon after one of its videos was subscribed). Owned by one loop;
// no lock.
//
// Threads: one room-event loop's own state, used only by that task; no lock.
// Cancellation: nothing awaits. Errors: none.
#include <map>
#include <optional>
#include <string>

#include "protection/frame_format.h"
#include "zorv_rt/clock.h"

namespace zorv_call::session {

class DecryptionState {
 public:
  DecryptionState(zorv_rt::Duration gap, zorv_rt::Duration fresh) : gap_(gap), fresh_(fresh) {}

  struct Change {
    bool undecryptable = false;
    // Only when it turned decryptable: how long it was not, and whether to ask for key frames.
    zorv_rt::Duration gap{};
    bool key_frames = false;
  };
  // The change to tell, if any.
  std::optional<Change> on_state(const std::string& identity, webrtc::FrameCryptionState state, zorv_rt::Instant now);
  void video_subscribed(const std::string& identity, zorv_rt::Instant now) { video_at_[identity] = now; }
  void participant_left(const std::string& identity) {
    since_.erase(identity);
    video_at_.erase(identity);
  }

 private:
  zorv_rt::Duration gap_, fresh_;
  std::map<std::string, zorv_rt::Instant> since_;
  std::map<std::string, zorv_rt::Instant> video_at_;
};

}  // namespace zorv_call::session
