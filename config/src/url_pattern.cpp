/*
 * Brings URLs and URL patterns into one common form, so that the same origin written in different
 * ways ends in the same scheme, host and port text. parse_url_parts takes a full URL apart and
 * gives nothing for what it cannot read with certainty. UrlPattern::compile accepts a much
 * narrower syntax and explains each refusal. Both pass through normalise_host and normalise_port,
 * so a change to either helper affects both sides alike.
 */
#include "url_pattern.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <fmt/format.h>

namespace zorv_lib::config {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return {};
}

// For these schemes parse_url_parts treats a backslash like a slash and does not insist on exactly
// two slashes before the host.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// A port as the URL standard keeps it: decimal without leading zeros, empty for the scheme's
// default. Nothing when it is not a number of 0 to 65535.
std::optional<std::string> normalise_port(std::string_view scheme, std::string_view port) {
  if (port.empty()) return std::string();
  std::uint32_t value = 0;
  for (char c : port) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps value far from overflow, however long the port text is.
    if (value > 65535) return std::nullopt;
  }
  std::string text = std::to_string(value);
  // For https both "443" and "0443" become empty, the same as a URL without a port; "8443" stays.
  if (text == default_port(scheme)) return std::string();
  return text;
}

// One part of an IPv4 address in the forms the URL standard accepts: decimal, 0x hex, 0 octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  // from_chars does not take a "0x" prefix, so it is cut off by hand. A bare "0x" counts as 0.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
    if (part.empty()) return 0;
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  if (part.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value, base);
  // The whole part has to be used up; "12a" stops early and is refused, as is a number too large
  // for 64 bits.
  if (ec != std::errc() || ptr != part.data() + part.size()) return std::nullopt;
  return value;
}

// Lower-cases the host and writes numeric IPv4 forms ("127.1", "0x7f.0.0.1", "2130706433")
// in dotted decimal. Nothing for a host that the URL standard would reject as an IPv4 address.
// Four decimal parts of 0 to 255 without leading zeros: already the canonical form.
bool is_canonical_ipv4(std::string_view h) {
  int parts = 0;
  std::size_t i = 0;
  while (i <= h.size()) {
    std::size_t j = i;
    unsigned value = 0;
    while (j < h.size() && is_digit(h[j]) && j - i < 3) value = value * 10 + static_cast<unsigned>(h[j++] - '0');
    const std::size_t len = j - i;
    if (len == 0 || value > 255 || (len > 1 && h[i] == '0')) return false;
    ++parts;
    if (j == h.size()) return parts == 4;
    if (h[j] != '.') return false;
    i = j + 1;
  }
  return false;
}

std::optional<std::string> normalise_host(std::string_view host) {
  if (is_canonical_ipv4(host)) return std::string(host);
  std::string out(host);
  for (char& c : out) c = lower(c);
  // Ends in a number: the standard parses the whole host as IPv4.
  std::string_view h = out;
  // One final dot is ignored when looking for a number. A name that is not numeric is returned
  // with its dot.
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  const auto last_dot = h.rfind('.');
  const std::string_view last = last_dot == std::string_view::npos ? h : h.substr(last_dot + 1);
  // Only the last label decides: "a.1" is treated as an address and then refused because "a" is no
  // number, while "1.a" remains a name.
  const bool last_numeric =
      !last.empty() && (std::all_of(last.begin(), last.end(), is_digit) ||
                        (last.size() >= 2 && last[0] == '0' && last[1] == 'x' &&
                         std::all_of(last.begin() + 2, last.end(), [](char c) {
                           return is_digit(c) || (c >= 'a' && c <= 'f');
                         })));
  if (!last_numeric) return out;
  std::array<std::uint64_t, 4> parts{};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const auto dot = h.find('.', start);
    const auto piece = h.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A fifth part is refused before it could be written past the end of the array.
    if (count == 4) return std::nullopt;
    auto n = ipv4_number(piece);
    if (!n) return std::nullopt;
    parts[count++] = *n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (parts[i] > 255) return std::nullopt;
  // The last part fills all bytes that the earlier ones leave: with two parts it must be below
  // 2^24, with four below 256, and alone below 2^32.
  const std::uint64_t limit = 1ull << (8 * (5 - count));
  if (parts[count - 1] >= limit) return std::nullopt;
  std::uint64_t ipv4 = parts[count - 1];
  // For "127.1" the last part 1 plus 127 shifted by 24 bits gives 2130706433, which prints as
  // 127.0.0.1.
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += parts[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (ipv4 >> 24) & 255, (ipv4 >> 16) & 255, (ipv4 >> 8) & 255, ipv4 & 255);
}

}  // namespace

std::optional<UrlParts> parse_url_parts(std::string_view url) {
  // Browsers hand over canonical URLs; anything with blanks or control characters is refused
  // rather than guessed at.
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  const auto colon = url.find(':');
  // The scheme needs at least one character and must begin with a letter.
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(url[0])) return std::nullopt;
  UrlParts parts;
  parts.scheme.assign(url.substr(0, colon));
  for (char& c : parts.scheme) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    c = lower(c);
  }
  std::string_view rest = url.substr(colon + 1);
  const bool special = is_special(parts.scheme);
  if (special) {
    // The standard accepts any run of slashes and backslashes before the authority.
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else {
    if (!rest.starts_with("//")) return std::nullopt;  // no host to compare
    rest.remove_prefix(2);
  }
  std::size_t end = 0;
  while (end < rest.size() && rest[end] != '/' && rest[end] != '?' && rest[end] != '#' &&
         !(special && rest[end] == '\\'))
    ++end;
  std::string_view authority = rest.substr(0, end);
  // User information is cut off before the port is looked for, since it may hold a colon:
  // "user:pw@host:81" leaves "host:81". The last "@" counts, so an earlier one belongs to the user
  // part.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // Colons inside a bracketed IPv6 address must not be taken for the port separator, so the port
  // is looked for only after "]".
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const auto pc = authority.rfind(':'); pc != std::string_view::npos) {
    host = authority.substr(0, pc);
    port = authority.substr(pc + 1);
  }
  if (host.empty()) return std::nullopt;
  // Percent-encoded or non-ASCII hosts would need the full host parser; they never equal a
  // pattern's plain host after it, so they are refused.
  for (char c : host)
    if (c == '%' || static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  // A bracketed host is kept exactly as written. UrlPattern::compile allows no brackets, so no
  // pattern has such a host.
  auto h = host.starts_with('[') ? std::optional<std::string>(std::string(host)) : normalise_host(host);
  if (!h) return std::nullopt;
  parts.host = std::move(*h);
  auto p = normalise_port(parts.scheme, port);
  if (!p) return std::nullopt;
  parts.port = std::move(*p);
  // An empty port text means the scheme's default, and port_number is then not written. The text
  // was checked before, so the conversion cannot fail.
  if (!parts.port.empty()) std::from_chars(parts.port.data(), parts.port.data() + parts.port.size(), parts.port_number);
  return parts;
}

std::expected<UrlPattern, std::string> UrlPattern::compile(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(fmt::format("unsupported URL pattern \"{}\": {}", text, why));
  };
  UrlPattern p;
  p.text_ = std::string(text);
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail("expected <scheme>://<host>");
  for (char c : text.substr(0, sep)) {
    // A "+" is refused here although parse_url_parts accepts it in a URL's scheme.
    if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '.') return fail("the scheme must be a plain name");
    p.protocol_.push_back(lower(c));
  }
  if (!is_alpha(p.protocol_[0])) return fail("the scheme must begin with a letter");
  std::string_view rest = text.substr(sep + 3);
  const auto path_at = rest.find('/');
  std::string_view authority = rest.substr(0, path_at);
  const std::string_view path = path_at == std::string_view::npos ? std::string_view{} : rest.substr(path_at);
  if (path != "" && path != "/" && path != "/*") return fail("only the whole path (\"/*\") can be matched");
  std::string_view host = authority;
  std::string_view port;
  if (const auto pc = authority.find(':'); pc != std::string_view::npos) {
    host = authority.substr(0, pc);
    port = authority.substr(pc + 1);
    if (port.empty()) return fail("empty port");
  }
  if (host.empty()) return fail("the host must be given");
  // This also turns away "@", "?", "#" and "*", because the authority was cut only at the first
  // slash.
  for (char c : host)
    if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '.')
      return fail("the host must be a plain name or IPv4 address (no wildcards, user, query or fragment)");
  auto h = normalise_host(host);
  if (!h) return fail("invalid IPv4 address");
  p.hostname_ = std::move(*h);
  // A second colon ends up in port and is refused here. Testing the digits first leaves
  // normalise_port only the range as a reason to fail.
  for (char c : port)
    if (!is_digit(c)) return fail("the port must be a number");
  auto n = normalise_port(p.protocol_, port);
  if (!n) return fail("the port is out of range");
  p.port_ = std::move(*n);
  if (!p.port_.empty()) std::from_chars(p.port_.data(), p.port_.data() + p.port_.size(), p.port_number_);
  return p;
}

}  // namespace zorv_lib::config
