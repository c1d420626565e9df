#include "protection/ratchet.h"

#include <rtc_base/logging.h>

namespace webrtc {

std::optional<std::vector<uint8_t>> DecryptWithRatchet(ParticipantKeyHandler& handler,
                                                       const ParticipantKeyHandler::KeySetPtr& start,
                                                       int key_index, int window,
                                                       const TryDecrypt& try_decrypt,
                                                       std::string_view success_log) {
  if (window < 1 || !start) return std::nullopt;
  SecretBytes current = start->material;
  for (int attempt = 1; attempt <= window; ++attempt) {
    RTC_LOG(LS_INFO) << "ratcheting key attempt " << attempt << " of " << window;
    SecretBytes next = handler.NextMaterial(current);
    if (next.empty()) break;
    ParticipantKeyHandler::KeySetPtr candidate = handler.MakeKeySet(next, kKeySizeBits);
    if (!candidate) break;
    if (auto plaintext = try_decrypt(*candidate)) {
      RTC_LOG(LS_INFO) << success_log << key_index;
      // A step that opened the data is kept, the last allowed one too: setting the ring back
      // would make every later frame of this sender pay the whole window again.
      handler.FinishRatchet(key_index, start, candidate);
      return plaintext;
    }
    current = std::move(next);
  }
  // Nothing changed in the ring; the received index still becomes the current one.
  handler.FinishRatchet(key_index, start, nullptr);
  return std::nullopt;
}

}  // namespace webrtc
