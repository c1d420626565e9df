/*
 * Binds the shared statistics context to the sender module, so a sender's request state cannot be
 * passed where a receiver's is expected. Ownership moves through on_stats into the completion
 * function along with the JSON.
 */
#pragma once
// Engine side of an RTP sender's statistics (module webrtc_bridge::rtp_sender::ffi).
#include <memory>
#include <string>

#include "webrtc_bridge/stats_context.h"

namespace webrtc_bridge::rtp_sender::ffi {

struct SenderContextNames {
  static constexpr std::string_view kDrop = "<webrtc_bridge::rtp_sender::ffi::SenderContext as Drop>::drop";
};
using SenderContext = StatsContext<SenderContextNames>;
using SenderContextBox = std::unique_ptr<SenderContext>;
using OnStats = void (*)(SenderContextBox, std::string json);

namespace get_stats {
void on_stats(OnStats fn, SenderContextBox ctx, std::string json);
}

}  // namespace webrtc_bridge::rtp_sender::ffi
