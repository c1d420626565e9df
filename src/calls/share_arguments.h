#pragma once
// The share commands' arguments as the session's share settings. Nothing here fails: a kind or
// id that cannot be read means nothing chosen, a codec name that is not known means VP8.
//
// Threads: any; pure. Cancellation: nothing awaits. Errors: none, as said.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "session/screen_share_types.h"

namespace zorv_lib::calls {

struct ShareArguments {
  uint32_t framerate = 0;
  uint32_t height = 0;
  uint64_t bitrate = 0;
  std::string codec;
  std::optional<std::string> source_kind;
  std::optional<std::string> source_id;
  std::optional<bool> audio;
  std::optional<std::string> trade_off;
};

zorv_call::session::ShareSettings share_settings(const ShareArguments& args);

// "h264" and "vp9" in any letter case; anything else VP8.
livekit::room::VideoCodec video_codec(std::string_view name);

}  // namespace zorv_lib::calls
