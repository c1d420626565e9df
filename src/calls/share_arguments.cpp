/*
 * Maps the page's loosely typed share arguments to ShareSettings, replacing what is missing or
 * unreadable by a default instead of failing.
 */
#include "calls/share_arguments.h"

#include "calls/share_sources.h"
#include "video/camera_list.h"
#include "video/screen_share_start.h"

namespace zorv_lib::calls {

using zorv_call::session::ShareSettings;
using zorv_call::session::ShareTarget;

livekit::room::VideoCodec video_codec(std::string_view name) {
  return static_cast<livekit::room::VideoCodec>(zorv_call::parse_video_codec(name));
}

ShareSettings share_settings(const ShareArguments& args) {
  ShareSettings s;
  s.bitrate = args.bitrate;
  s.frame_rate = args.framerate;
  s.height = args.height;
  s.codec = video_codec(args.codec);
  s.h264_requested = s.codec == livekit::room::VideoCodec::H264;
  const uint8_t kind = zorv_call::video::parse_share_kind(args.source_kind.value_or(""));
  const auto id = args.source_id ? parse_source_id(*args.source_id) : std::nullopt;
  // A target needs both halves: a kind other than 2, the value for no known kind, and an id that
  // parsed. With either missing, target stays unset.
  if (kind != 2 && id) s.target = ShareTarget{static_cast<ShareTarget::Kind>(kind), *id};
  s.sound = args.audio.value_or(false);
  // The flags are negative, so an absent trade-off sets both. With "sharp", not_sharp is false and
  // not_smooth is true.
  s.not_sharp = args.trade_off != std::optional<std::string>("sharp");
  s.not_smooth = args.trade_off != std::optional<std::string>("smooth");
  return s;
}

}  // namespace zorv_lib::calls
