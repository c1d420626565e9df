/*
 * Picks one of a camera's offers for a request, by the rule that the request's kind names. Every
 * rule scans the list in order and replaces its candidate only for a strictly better one, so among
 * equals the earlier offer wins. An empty optional means that nothing fits.
 */
#include "zorv_platform/camera/format_choice.h"

#include <cstdlib>

namespace zorv_platform::camera {
namespace {

// Signed 64-bit differences keep a smaller offer from wrapping around: 1280x720 against 1920x1080
// gives 640² + 360² = 539200.
uint64_t squared_distance(const FormatOffer& offer, uint32_t width, uint32_t height) {
  const int64_t dw = int64_t(offer.width) - int64_t(width);
  const int64_t dh = int64_t(offer.height) - int64_t(height);
  return uint64_t(dw * dw) + uint64_t(dh * dh);
}

// Size goes before rate: the first pass fixes the nearest resolution in the wanted format, the
// second compares rates at that resolution only. With 15 and 60 fps on offer there, a request for
// 30 gets 15.
std::optional<FormatOffer> closest(std::span<const FormatOffer> offers, const FormatRequest& request) {
  const FormatOffer* nearest = nullptr;
  for (const auto& offer : offers) {
    if (offer.format != request.format || !is_decodable(offer.format)) continue;
    if (!nearest || squared_distance(offer, request.width, request.height) <
                        squared_distance(*nearest, request.width, request.height))
      nearest = &offer;
  }
  if (!nearest) return std::nullopt;
  const FormatOffer* best = nullptr;
  for (const auto& offer : offers) {
    if (offer.format != request.format || offer.width != nearest->width || offer.height != nearest->height) continue;
    if (!best || std::llabs(int64_t(offer.frame_rate) - int64_t(request.frame_rate)) <
                     std::llabs(int64_t(best->frame_rate) - int64_t(request.frame_rate)))
      best = &offer;
  }
  // Never null here, because the nearest offer itself passes the filter of the second pass.
  return *best;
}

std::optional<FormatOffer> highest_rate_at(std::span<const FormatOffer> offers, const FormatRequest& request) {
  const FormatOffer* best = nullptr;
  for (const auto& offer : offers) {
    // Grey pictures decode too; formats the layer cannot read at all are never chosen.
    if (offer.width != request.width || offer.height != request.height || offer.format == PixelFormat::Other) continue;
    if (!best || offer.frame_rate > best->frame_rate) best = &offer;
  }
  return best ? std::optional(*best) : std::nullopt;
}

std::optional<FormatOffer> highest_rate(std::span<const FormatOffer> offers) {
  const FormatOffer* best = nullptr;
  for (const auto& offer : offers) {
    if (!is_decodable(offer.format)) continue;
    // Equal rates are decided by pixel count: at 30 fps, 1280x720 with 921600 pixels beats 640x480
    // with 307200.
    if (!best || offer.frame_rate > best->frame_rate ||
        (offer.frame_rate == best->frame_rate &&
         uint64_t(offer.width) * offer.height > uint64_t(best->width) * best->height))
      best = &offer;
  }
  return best ? std::optional(*best) : std::nullopt;
}

}  // namespace

std::optional<FormatOffer> choose_offer(std::span<const FormatOffer> offers, const FormatRequest& request) {
  switch (request.kind) {
    case RequestKind::Closest: return closest(offers, request);
    case RequestKind::HighestRateAtResolution: return highest_rate_at(offers, request);
    case RequestKind::HighestRate: return highest_rate(offers);
    case RequestKind::Any:
      // Takes the camera's own order as the preference and ignores the size and rate of the
      // request.
      for (const auto& offer : offers)
        if (is_decodable(offer.format)) return offer;
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace zorv_platform::camera
