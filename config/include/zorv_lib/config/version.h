#pragma once
// A semantic version (semver.org 2.0.0): major.minor.patch[-pre][+build].
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_lib::config {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers, empty when none
  std::vector<std::string> build;  // build metadata identifiers, empty when none

  std::string to_string() const;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Precedence as semver.org orders it: build metadata is ignored, a pre-release comes before its
// release, numeric identifiers compare as numbers and below alphanumeric ones.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

// Strict parse: no leading zeros in numeric parts, no empty identifiers, no surrounding blanks.
std::expected<SemVer, std::string> parse_semver(std::string_view text);

}  // namespace zorv_lib::config
