// Which offer a format request gets, on the camera offers that matter.
#include <gtest/gtest.h>

#include <vector>

#include "zorv_platform/camera/format_choice.h"

namespace {

using namespace zorv_platform::camera;
constexpr auto M = PixelFormat::Mjpeg;
constexpr auto Y = PixelFormat::Yuyv;
constexpr auto G = PixelFormat::Grey;
constexpr auto O = PixelFormat::Other;

// One row of the table: an empty `chosen` means the request must fail, and `what` names the row in
// the failure message.
struct Case {
  const char* what;
  std::vector<FormatOffer> offers;
  FormatRequest request;
  std::optional<FormatOffer> chosen;
};

TEST(FormatChoice, TableOfRequests) {
  // Distances are squared differences of width and height added up. For 1280x720, 640x480 is 640²
  // + 240² = 467200 away and 1920x1080 is 640² + 360² = 539200, so the smaller one wins; among its
  // rates, 30 is nearest to 25. In the tie row both offers are 53² + 120² = 17209 from 853x480, so
  // only their order decides. In the row for the highest rate of all, grey at 120 is passed over,
  // and the two offers at 60 are separated by size.
  const std::vector<Case> cases = {
      {"closest takes the exact MJPEG offer",
       {{640, 480, 30, Y}, {1280, 720, 30, M}},
       {RequestKind::Closest, 1280, 720, 30, M},
       FormatOffer{1280, 720, 30, M}},
      {"nearest resolution by squared distance: 640x480 beats 1920x1080 for 1280x720",
       {{1920, 1080, 30, M}, {640, 480, 15, M}, {640, 480, 30, M}, {640, 480, 60, M}},
       {RequestKind::Closest, 1280, 720, 25, M},
       FormatOffer{640, 480, 30, M}},
      {"frame rate 1 takes the slowest offer",
       {{640, 480, 30, M}, {640, 480, 5, M}},
       {RequestKind::Closest, 853, 480, 1, M},
       FormatOffer{640, 480, 5, M}},
      {"no offer of the pixel format fails",
       {{640, 480, 30, Y}},
       {RequestKind::Closest, 853, 480, 30, M},
       std::nullopt},
      {"a tie goes to the first listed",
       {{800, 600, 30, Y}, {906, 360, 30, Y}},
       {RequestKind::Closest, 853, 480, 30, Y},
       FormatOffer{800, 600, 30, Y}},
      {"highest rate at exactly the resolution",
       {{1280, 720, 10, Y}, {1280, 720, 30, M}, {640, 480, 90, M}},
       {RequestKind::HighestRateAtResolution, 1280, 720, 0, M},
       FormatOffer{1280, 720, 30, M}},
      {"highest rate at a resolution nobody offers fails",
       {{640, 480, 90, M}},
       {RequestKind::HighestRateAtResolution, 1280, 720, 0, M},
       std::nullopt},
      {"highest rate of all, then the largest resolution, never grey",
       {{320, 240, 60, M}, {1920, 1080, 120, G}, {640, 480, 60, Y}, {160, 120, 30, M}},
       {RequestKind::HighestRate},
       FormatOffer{640, 480, 60, Y}},
      {"any takes the first readable offer",
       {{640, 480, 30, G}, {320, 240, 30, O}, {352, 288, 15, Y}},
       {RequestKind::Any},
       FormatOffer{352, 288, 15, Y}},
      {"any on a camera of unreadable formats fails", {{640, 480, 30, O}}, {RequestKind::Any}, std::nullopt},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch. A failed choice is an
  // empty optional, which equals the `std::nullopt` of its row.
  for (const auto& c : cases) EXPECT_EQ(choose_offer(c.offers, c.request), c.chosen) << c.what;
}

}  // namespace
