/*
 * Turns a video track's size and publish options into RTP encoding parameters.
 * compute_video_encodings takes the full-size encoding from the options or a preset table, selects
 * up to two lower layers and passes the list with the full size last to encodings_from_presets.
 * That assigns rids by position, works out the scale factors and swaps the ends, so the full size
 * comes out first.
 */
#include "room/options/video_encodings.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace livekit::room {
namespace {

VideoPreset preset(uint32_t w, uint32_t h, uint64_t bitrate, double fps) { return VideoPreset{{bitrate, fps}, w, h}; }

// 16:9 when the ratio is nearer 16/9 than 4/3; a tie, or a side of 0, is 4:3.
bool is_169(uint32_t width, uint32_t height) {
  const uint32_t lo = std::min(width, height);
  if (lo == 0) return false;
  // Longer side over shorter, so portrait 720x1280 is judged like 1280x720: about 1.78, which is
  // 16:9. 640x480 gives 1.33 and is not.
  const float r = static_cast<float>(std::max(width, height)) / static_cast<float>(lo);
  return std::fabs(r - 4.0f / 3.0f) > std::fabs(r - 16.0f / 9.0f);
}

// The product in 32-bit floats, truncated and saturated.
uint64_t scale_bitrate(uint64_t bitrate, float factor) {
  const float product = static_cast<float>(bitrate) * factor;
  // Written as a negation so that NaN also gives 0, along with zero and negative products.
  if (!(product > 0.0f)) return 0;
  // The bound is 2^64; converting a float that large to uint64_t would be undefined.
  if (product >= 18446744073709551616.0f) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(product);
}

int32_t to_bps(uint64_t bitrate) {
  // Capped at 2147483647, so the narrowing cannot turn a large rate negative.
  return static_cast<int32_t>(std::min<uint64_t>(bitrate, std::numeric_limits<int32_t>::max()));
}

// max(150000, bitrate / (4 * trunc(fps / 3))); a rate below 3 (divisor 0) keeps the floor alone.
uint64_t screen_lower_bitrate(const VideoEncoding& e) {
  constexpr uint64_t kFloor = 150000;
  // For 8000000 bit/s at 15 fps, thirds is 5 and the divisor 20, giving 400000. For 3000000 at 30
  // fps the divisor is 40, and 75000 is raised to the floor.
  const double thirds = std::trunc(e.max_framerate / 3.0);
  if (!(thirds >= 1.0)) return kFloor;
  // The cap keeps the conversion and the multiplication by 4 within 64 bits.
  const uint64_t divisor = thirds >= 1e18 ? std::numeric_limits<uint64_t>::max() : 4 * static_cast<uint64_t>(thirds);
  return std::max(kFloor, e.max_bitrate / divisor);
}

}  // namespace

const std::vector<VideoPreset>& video_presets_43() {
  static const std::vector<VideoPreset> table{
      preset(160, 120, 80000, 15),     preset(240, 180, 100000, 15),   preset(320, 240, 150000, 15),
      preset(480, 360, 225000, 20),    preset(640, 480, 300000, 20),   preset(720, 540, 450000, 25),
      preset(960, 720, 1500000, 30),   preset(1440, 1080, 2500000, 30), preset(1920, 1440, 3500000, 30),
  };
  return table;
}

const std::vector<VideoPreset>& video_presets_169() {
  static const std::vector<VideoPreset> table{
      preset(160, 90, 90000, 15),      preset(320, 180, 160000, 15),    preset(384, 216, 180000, 15),
      preset(640, 360, 450000, 20),    preset(960, 540, 800000, 25),    preset(1280, 720, 1700000, 30),
      preset(1920, 1080, 3000000, 30), preset(2560, 1440, 5000000, 30), preset(3840, 2160, 8000000, 30),
  };
  return table;
}

const std::vector<VideoPreset>& screen_share_presets() {
  static const std::vector<VideoPreset> table{
      preset(640, 360, 200000, 3),    preset(1280, 720, 400000, 5),    preset(1280, 720, 1000000, 15),
      preset(1920, 1080, 1500000, 15), preset(1920, 1080, 3000000, 30),
  };
  return table;
}

std::vector<VideoPreset> default_simulcast_presets(const std::pair<VideoPreset, VideoPreset>& presets) {
  return {presets.first, presets.second};
}

std::vector<VideoPreset> copy_video_presets(const std::vector<VideoPreset>& presets) { return presets; }

std::vector<livekit_ffi::RtpEncodingParameters> encodings_from_presets(uint32_t width, uint32_t height,
                                                                       const std::vector<VideoPreset>& presets) {
  static constexpr const char* kRids[] = {"q", "h", "f"};
  std::vector<livekit_ffi::RtpEncodingParameters> out;
  const double side = std::min(width, height);
  // There are three rids, so presets after the third are ignored.
  for (size_t i = 0; i < presets.size() && i < 3; ++i) {
    const VideoPreset& p = presets[i];
    livekit_ffi::RtpEncodingParameters e;
    e.rid = kRids[i];
    e.active = true;
    e.has_max_bitrate_bps = true;
    e.max_bitrate_bps = to_bps(p.encoding.max_bitrate);
    e.has_max_framerate = true;
    e.max_framerate = p.encoding.max_framerate;
    const double preset_side = std::min(p.width, p.height);
    e.has_scale_resolution_down_by = true;
    // Ratio of the shorter sides: 1280x720 with a 320x180 preset gives 720 / 180 = 4. The lower
    // bound of 1 prevents upscaling when the source is smaller than the preset, and a preset side
    // of 0 also gives 1.
    e.scale_resolution_down_by = preset_side > 0 ? std::max(side / preset_side, 1.0) : 1.0;
    out.push_back(std::move(e));
  }
  // Rids are already assigned, so q, h, f becomes f, h, q. With two layers the full size is "h",
  // and a single layer is "q".
  if (out.size() >= 2) std::swap(out.front(), out.back());
  return out;
}

std::vector<livekit_ffi::RtpEncodingParameters> compute_video_encodings(uint32_t width, uint32_t height,
                                                                        const TrackPublishOptions& options) {
  const bool screen = options.source == track::TrackSource::ScreenShare;
  const bool wide = is_169(width, height);
  const uint32_t larger = std::max(width, height);

  VideoEncoding full;
  if (options.video_encoding) {
    full = *options.video_encoding;
  } else {
    const auto& table = screen ? screen_share_presets() : wide ? video_presets_169() : video_presets_43();
    // The comparison is strict and relies on ascending widths: a 1280x720 camera track gets the
    // 1920 entry, 3000000 at 30 fps. With no wider entry, the last one is used.
    auto it = std::find_if(table.begin(), table.end(), [&](const VideoPreset& p) { return p.width > larger; });
    full = it == table.end() ? table.back().encoding : it->encoding;
    // Only table rates are reduced for the codec, here 3000000 to 2100000; an encoding given in
    // the options is used unchanged.
    if (options.video_codec == VideoCodec::AV1) full.max_bitrate = scale_bitrate(full.max_bitrate, 0.7f);
    if (options.video_codec == VideoCodec::VP9) full.max_bitrate = scale_bitrate(full.max_bitrate, 0.85f);
  }
  const VideoPreset p0{full, width, height};

  // Takes precedence over simulcast. One preset goes in, so exactly one encoding comes back and
  // front() is valid.
  if (options.scalability_mode) {
    auto out = encodings_from_presets(width, height, {p0});
    out.front().has_scalability_mode = true;
    out.front().scalability_mode = *options.scalability_mode;
    return out;
  }
  if (!options.simulcast) return encodings_from_presets(width, height, {p0});

  std::vector<VideoPreset> lower;
  if (options.simulcast_layers) {
    lower = copy_video_presets(*options.simulcast_layers);
  } else if (screen) {
    lower.push_back(preset(width / 2, height / 2, screen_lower_bitrate(full), 3));
  } else if (wide) {
    lower = default_simulcast_presets({preset(320, 180, 160000, 15), preset(640, 360, 450000, 20)});
  } else {
    lower = default_simulcast_presets({preset(240, 180, 100000, 15), preset(480, 360, 225000, 20)});
  }

  const size_t n = lower.size();
  // Lower layers are taken from the end of the list, so custom ones should run from small to
  // large. From 960 up two are used, from 480 up one. A 640x480 camera track with default layers
  // sends 480x360 (scale 1.33) and full size.
  if (larger > 959 && n >= 2) return encodings_from_presets(width, height, {lower[n - 2], lower[n - 1], p0});
  // An empty list of lower layers leaves the full-size layer alone.
  if (larger > 479 && n >= 1) return encodings_from_presets(width, height, {lower[n - 1], p0});
  return encodings_from_presets(width, height, {p0});
}

}  // namespace livekit::room
