/*
 * Turns setting texts into numbers and bit rates into QP limits. The functions keep no state and
 * read no environment variable themselves: the caller passes in the text, or none when it is
 * unset, and bad text leads to a default or a dropped item, not a failure.
 */
#include "zorv_win_encoder/encoder_settings.h"

#include <cstdio>

namespace zorv_win_encoder {
namespace et = zorv_platform::encoder_transform;

std::optional<uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps the 64-bit value from overflowing on long input;
    // "4294967295" passes and "4294967296" gives none.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

uint32_t ceiling_qp_for(uint64_t bitrate) {
  // The limits are exclusive, so exactly 1,500,000 gives 33. The lowest result, 29, also keeps the
  // subtraction in floor_qp_for above zero.
  if (bitrate < 700'000) return 44;
  if (bitrate < 1'500'000) return 38;
  if (bitrate < 3'000'000) return 33;
  return 29;
}

uint32_t floor_qp_for(uint64_t bitrate) { return ceiling_qp_for(bitrate) - 4; }

uint32_t encoder_quality(const std::optional<std::string>& value) {
  if (!value) return 70;
  auto n = parse_u32(*value);
  return n ? std::min(*n, 100u) : 70;
}

namespace {
// The names the try list accepts that the software transforms serve.
struct Named {
  const char* name;
  et::Property property;
  bool boolean;
};
constexpr Named kNamed[] = {
    {"RateControl", et::Property::RateControl, false},    {"QualityVsSpeed", et::Property::QualityVsSpeed, false},
    {"GOP", et::Property::GOP, false},                    {"BPictures", et::Property::BPictures, false},
    {"MaxQP", et::Property::MaxQP, false},                {"MinQP", et::Property::MinQP, false},
    {"bool:LowLatency", et::Property::LowLatency, true},
};
}  // namespace

std::vector<TryItem> parse_try_list(const std::optional<std::string>& value) {
  std::vector<TryItem> items;
  if (!value) return items;
  std::string_view rest = *value;
  while (!rest.empty() || rest.data() == value->data()) {
    // In "GOP=60,,foo=1" the first item is kept, the empty one is skipped silently and the last is
    // reported. A trailing comma adds nothing, because the loop ends on an empty rest.
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (!item.empty()) {
      const size_t eq = item.find('=');
      std::optional<TryItem> parsed;
      if (eq != std::string_view::npos) {
        const std::string_view name = item.substr(0, eq);
        auto number = parse_u32(item.substr(eq + 1));
        for (const Named& named : kNamed) {
          std::string_view bare = named.name;
          // Drops the five characters of "bool:", so the user writes "LowLatency=1" while the
          // stored name keeps the prefix.
          if (named.boolean) bare.remove_prefix(5);
          if (bare == name && number) parsed = TryItem{named.property, *number, named.name, named.boolean};
        }
      }
      if (parsed) {
        items.push_back(*parsed);
      } else {
        std::fprintf(stderr, "nothing to try in %.*s\n", static_cast<int>(item.size()), item.data());
      }
    }
    if (comma == std::string_view::npos) break;
  }
  return items;
}

std::optional<std::chrono::nanoseconds> output_wait(const std::optional<std::string>& value, uint32_t frame_rate) {
  if (value && *value == "off") return std::nullopt;
  // The division is in whole microseconds: 30 frames a second give 16,666 µs. A rate of 0 counts
  // as 1 and gives half a second.
  return std::chrono::nanoseconds(int64_t{500'000 / std::max(frame_rate, 1u)} * 1'000);
}

}  // namespace zorv_win_encoder
