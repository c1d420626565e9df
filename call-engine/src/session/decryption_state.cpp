/*
 * Follows, per participant identity, whether received media can be decrypted: the first failure
 * starts a period, the next good state ends it and yields its length, and states that change
 * nothing yield no Change.
 */
#include "session/decryption_state.h"

namespace zorv_call::session {

using webrtc::FrameCryptionState;

std::optional<DecryptionState::Change> DecryptionState::on_state(const std::string& identity, FrameCryptionState state,
                                                                 zorv_rt::Instant now) {
  switch (state) {
    case FrameCryptionState::kDecryptionFailed:
    case FrameCryptionState::kMissingKey:
      // emplace keeps the first time, so repeated failures neither restart the gap nor report
      // again.
      if (!since_.emplace(identity, now).second) return std::nullopt;
      return Change{true};
    case FrameCryptionState::kOk:
    case FrameCryptionState::kKeyRatcheted: {
      auto it = since_.find(identity);
      if (it == since_.end()) return std::nullopt;
      const auto gap = now > it->second ? now - it->second : zorv_rt::Duration{};
      since_.erase(it);
      auto video = video_at_.find(identity);
      const bool fresh = video != video_at_.end() && now - video->second < fresh_;
      return Change{false, gap, gap >= gap_ || fresh};
    }
    default:
      return std::nullopt;
  }
}

}  // namespace zorv_call::session
