#pragma once
// Which of a camera's offers answers a format request. Ties go to the offer listed first.
#include <optional>
#include <span>

#include "zorv_platform/camera/camera_types.h"

namespace zorv_platform::camera {

std::optional<FormatOffer> choose_offer(std::span<const FormatOffer> offers, const FormatRequest& request);

}  // namespace zorv_platform::camera
