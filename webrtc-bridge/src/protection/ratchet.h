#pragma once
// The cryptors' ratchet on a failed decryption: step a copy of the key forward up to `window`
// times and keep the first step that opens the data. The ring is only changed when a step worked,
// and not when another key was filed at that index meanwhile.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "protection/key_provider.h"

namespace webrtc {

using TryDecrypt =
    std::function<std::optional<std::vector<uint8_t>>(const ParticipantKeyHandler::KeySet&)>;

// Returns the plaintext of the first ratchet step that decrypts, or nothing. On success logs
// `success_log` followed by the key index.
std::optional<std::vector<uint8_t>> DecryptWithRatchet(ParticipantKeyHandler& handler,
                                                       const ParticipantKeyHandler::KeySetPtr& start,
                                                       int key_index, int window,
                                                       const TryDecrypt& try_decrypt,
                                                       std::string_view success_log);

}  // namespace webrtc
