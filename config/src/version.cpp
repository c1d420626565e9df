#include "zorv_lib/config/version.h"

#include <charconv>
#include <tuple>
#include <fmt/format.h>

namespace zorv_lib::config {
namespace {

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::expected<std::uint64_t, std::string> number(std::string_view s, std::string_view what) {
  if (!all_digits(s)) return std::unexpected(fmt::format("the {} version is not a number", what));
  if (s.size() > 1 && s[0] == '0') return std::unexpected(fmt::format("the {} version has a leading zero", what));
  std::uint64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size())
    return std::unexpected(fmt::format("the {} version is too large", what));
  return v;
}

std::expected<std::vector<std::string>, std::string> identifiers(std::string_view s, bool pre) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    const auto id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return std::unexpected(std::string("empty identifier"));
    for (char c : id)
      if (!is_ident_char(c)) return std::unexpected(fmt::format("invalid character '{}'", c));
    if (pre && all_digits(id) && id.size() > 1 && id[0] == '0')
      return std::unexpected(std::string("a numeric pre-release identifier has a leading zero"));
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

}  // namespace

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // A release ranks above its pre-releases.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    const bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // No leading zeros: the longer number is the larger one.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    if (auto c = x.compare(y) <=> 0; c != 0) return c;
  }
  return a.pre.size() <=> b.pre.size();
}

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(fmt::format("invalid version \"{}\": {}", text, why));
  };
  SemVer v;
  std::string_view core = text;
  std::string_view pre, build;
  bool has_pre = false, has_build = false;
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  const auto d1 = core.find('.');
  const auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d1 == std::string_view::npos || d2 == std::string_view::npos)
    return fail("expected major.minor.patch");
  auto major = number(core.substr(0, d1), "major");
  if (!major) return fail(major.error());
  auto minor = number(core.substr(d1 + 1, d2 - d1 - 1), "minor");
  if (!minor) return fail(minor.error());
  auto patch = number(core.substr(d2 + 1), "patch");
  if (!patch) return fail(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (has_pre) {
    auto ids = identifiers(pre, true);
    if (!ids) return fail(ids.error());
    v.pre = std::move(*ids);
  }
  if (has_build) {
    auto ids = identifiers(build, false);
    if (!ids) return fail(ids.error());
    v.build = std::move(*ids);
  }
  return v;
}

std::string SemVer::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  for (std::size_t i = 0; i < pre.size(); ++i) out += (i ? "." : "-") + pre[i];
  for (std::size_t i = 0; i < build.size(); ++i) out += (i ? "." : "+") + build[i];
  return out;
}

}  // namespace zorv_lib::config
