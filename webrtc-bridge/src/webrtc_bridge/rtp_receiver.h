/*
 * Binds the shared statistics context to the receiver module: the context owns the caller's state,
 * and on_stats hands it with the JSON result to the stored function. The label type keeps it
 * distinct from the sender's context.
 */
#pragma once
// Engine side of an RTP receiver's statistics (module webrtc_bridge::rtp_receiver::ffi).
#include <memory>
#include <string>

#include "webrtc_bridge/stats_context.h"

namespace webrtc_bridge::rtp_receiver::ffi {

struct ReceiverContextNames {
  static constexpr std::string_view kDrop = "<webrtc_bridge::rtp_receiver::ffi::ReceiverContext as Drop>::drop";
};
using ReceiverContext = StatsContext<ReceiverContextNames>;
using ReceiverContextBox = std::unique_ptr<ReceiverContext>;
using OnStats = void (*)(ReceiverContextBox, std::string json);

namespace get_stats {
void on_stats(OnStats fn, ReceiverContextBox ctx, std::string json);
}

}  // namespace webrtc_bridge::rtp_receiver::ffi
