/*
 * Turns the codec and degradation enums into fixed text. The return after each switch is reached
 * only by a value outside the enumerators, such as one cast from an integer.
 */
#include "room/options/publish_options.h"

namespace livekit::room {

// Dynacast compares this text exactly with the codec names in a quality update, so the lower case
// matters: "H264" would not match "h264".
std::string_view wire_name(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::VP8: return "vp8";
    case VideoCodec::H264: return "h264";
    case VideoCodec::VP9: return "vp9";
    case VideoCodec::AV1: return "av1";
    case VideoCodec::H265: return "h265";
  }
  return "vp8";
}

std::string_view enum_name(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::VP8: return "VP8";
    case VideoCodec::H264: return "H264";
    case VideoCodec::VP9: return "VP9";
    case VideoCodec::AV1: return "AV1";
    case VideoCodec::H265: return "H265";
  }
  return "VP8";
}

std::string_view enum_name(DegradationPreference preference) {
  switch (preference) {
    case DegradationPreference::MaintainFramerateAndResolution: return "MaintainFramerateAndResolution";
    case DegradationPreference::MaintainFramerate: return "MaintainFramerate";
    case DegradationPreference::MaintainResolution: return "MaintainResolution";
    case DegradationPreference::Balanced: return "Balanced";
  }
  return "Balanced";
}

}  // namespace livekit::room
