/*
 * Turns a sender's RTP encodings into the video layers to announce. No encodings give one
 * full-size layer, and a single encoding with several spatial layers is split into sizes that
 * halve from one layer to the next. Otherwise each encoding gives one layer, sized by its scale
 * factor and ranked by its rid.
 */
#include "room/video_layers.h"

#include <cmath>
#include <limits>

namespace livekit::room {

using livekit_protocol::VideoLayer;
using livekit_protocol::VideoQuality;

// Reads the digits right after the L and ignores the rest: "L3T3" gives 3, while "S2T1", "L" and
// "L0" give 1.
std::uint32_t parse_spatial_layers(std::string_view mode) {
  if (mode.empty() || mode.front() != 'L') return 1;
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (std::size_t i = 1; i < mode.size() && mode[i] >= '0' && mode[i] <= '9'; ++i, ++digits) {
    value = value * 10 + static_cast<std::uint64_t>(mode[i] - '0');
    // Checked after each digit, so the 64-bit value cannot overflow however long the number is.
    if (value > std::numeric_limits<std::uint32_t>::max()) return 1;
  }
  if (digits == 0 || value <= 1) return 1;
  return static_cast<std::uint32_t>(value);
}

namespace {

// A shift by the full width of the type is undefined; layers that far down are empty.
std::uint32_t shift_down(std::uint32_t v, std::uint32_t bits) { return bits >= 32 ? 0 : v >> bits; }

// Converting a double outside the target range is undefined, so NaN becomes 0 and the infinity
// from a scale of 0 becomes the maximum.
std::uint32_t saturate_u32(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

std::uint32_t bitrate_of(const livekit_ffi::RtpEncodingParameters& e) {
  return e.has_max_bitrate_bps && e.max_bitrate_bps > 0 ? static_cast<std::uint32_t>(e.max_bitrate_bps) : 0;
}

VideoQuality quality_of_rid(std::string_view rid) {
  if (rid.size() != 1) return VideoQuality::High;
  if (rid == "q") return VideoQuality::Low;
  if (rid == "h") return VideoQuality::Medium;
  return VideoQuality::High;
}

VideoLayer layer(VideoQuality q, std::uint32_t w, std::uint32_t h, std::uint32_t bitrate) {
  VideoLayer l;
  l.quality = q;
  l.width = w;
  l.height = h;
  l.bitrate = bitrate;
  return l;
}

}  // namespace

std::vector<VideoLayer> build_video_layers(std::uint32_t width, std::uint32_t height,
                                           const std::vector<livekit_ffi::RtpEncodingParameters>& encodings) {
  if (encodings.empty()) return {layer(VideoQuality::High, width, height, 0)};

  if (encodings.size() == 1 && encodings[0].has_scalability_mode) {
    std::uint32_t n = parse_spatial_layers(encodings[0].scalability_mode);
    if (n > 1) {
      std::vector<VideoLayer> layers;
      layers.reserve(n);
      // The encoding's one limit is shared evenly; the integer division drops any remainder.
      std::uint32_t bitrate = bitrate_of(encodings[0]) / n;
      for (std::uint32_t i = 0; i < n; ++i) {
        // For n = 3 and 1280x720 this gives 320x180 Low, 640x360 Medium and 1280x720 High; n = 2
        // gives only Medium and High.
        VideoQuality q = i == n - 1 ? VideoQuality::High : i + 2 == n ? VideoQuality::Medium : VideoQuality::Low;
        layers.push_back(layer(q, shift_down(width, n - 1 - i), shift_down(height, n - 1 - i), bitrate));
      }
      return layers;
    }
  }

  std::vector<VideoLayer> layers;
  layers.reserve(encodings.size());
  for (const auto& e : encodings) {
    double scale = e.has_scale_resolution_down_by ? e.scale_resolution_down_by : 1.0;
    layers.push_back(layer(quality_of_rid(e.rid), saturate_u32(width / scale), saturate_u32(height / scale),
                           bitrate_of(e)));
  }
  return layers;
}

}  // namespace livekit::room
