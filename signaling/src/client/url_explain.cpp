/*
 * Finds a readable reason why a URL was refused, and holds the small port and lower-case helpers
 * that go with it. explain_url_problem works from the general to the particular: characters and
 * percent escapes over the whole text, then the scheme, then the host and port, and last the
 * fragment mark. It returns at the first problem, so each later check can rely on the earlier ones
 * having passed.
 */
#include "client/url_explain.h"

#include <cctype>

namespace livekit::signal_client {

namespace {

bool unreserved_or_reserved(unsigned char c) {
  if (std::isalnum(c)) return true;
  static constexpr std::string_view kAllowed = "-._~:/?#[]@!$&'()*+,;=%";
  return kAllowed.find(static_cast<char>(c)) != std::string_view::npos;
}

std::string describe_char(unsigned char c) {
  if (c == ' ') return "a space";
  if (c == '\t') return "a tab";
  if (c == '\n' || c == '\r') return "a line break";
  if (c < 0x20 || c == 0x7f) return "a control character";
  // One byte of a multi-byte UTF-8 character is not printable by itself, so it is named, not
  // quoted.
  if (c >= 0x80) return "a non-ASCII character";
  return std::string("the character '") + static_cast<char>(c) + "'";
}

bool is_hex(unsigned char c) { return std::isxdigit(c) != 0; }

}  // namespace

std::optional<std::string> port_problem(std::string_view port) {
  if (port.empty()) return std::nullopt;
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return "the URL's port is not a number";
  // The length test must come first: it keeps std::stoul to at most five digits, so a very long
  // number is refused here and cannot make it throw.
  if (port.size() > 5 || std::stoul(std::string(port)) > 65535) return "the URL's port is larger than 65535";
  return std::nullopt;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string explain_url_problem(std::string_view url) {
  if (url.empty()) return "the URL is empty";
  for (size_t i = 0; i < url.size(); ++i) {
    auto c = static_cast<unsigned char>(url[i]);
    if (!unreserved_or_reserved(c))
      return "the URL contains " + describe_char(c) + " at position " + std::to_string(i + 1);
    // The bounds test guards the two reads after it: in "a%4" the '%' is at index 1, and 1 + 2
    // reaches the size 3, so the escape is incomplete. Positions in the messages count bytes from
    // 1.
    if (c == '%' && (i + 2 >= url.size() || !is_hex(url[i + 1]) || !is_hex(url[i + 2])))
      return "the URL has an incomplete percent escape at position " + std::to_string(i + 1);
  }
  size_t colon = url.find(':');
  size_t slash = url.find('/');
  // A colon after the first slash belongs to the path, as in "example.com/a:b", and does not end a
  // scheme.
  if (colon == std::string_view::npos || (slash != std::string_view::npos && slash < colon) || colon == 0)
    return "the URL does not start with a scheme such as \"wss://\"";
  if (!std::isalpha(static_cast<unsigned char>(url[0])))
    return "the URL's scheme must start with a letter";
  for (size_t i = 0; i < colon; ++i) {
    auto c = static_cast<unsigned char>(url[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return "the URL's scheme contains " + describe_char(c);
  }
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // User information may contain a colon, which must not be taken for the port's. The last '@'
    // ends it.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.starts_with('[')) {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return "the URL's IPv6 address has no closing ']'";
      // Only what follows the bracket is kept, so the address's own colons are out of the way:
      // "[::1]:80" leaves ":80".
      authority.remove_prefix(close + 1);
      if (!authority.empty() && authority.front() != ':') return "the URL has text after its IPv6 address";
    } else if (authority.find('[') != std::string_view::npos || authority.find(']') != std::string_view::npos) {
      return "the URL's host contains a bracket";
    }
    if (auto port_colon = authority.rfind(':'); port_colon != std::string_view::npos) {
      std::string_view port = authority.substr(port_colon + 1);
      for (char c : port)
        if (!std::isdigit(static_cast<unsigned char>(c))) return "the URL's port is not a number";
      // A second colon before the last one suggests a bare IPv6 address: "fe80::1" splits into
      // "fe80:" and the port "1".
      if (authority.substr(0, port_colon).find(':') != std::string_view::npos)
        return "the URL's host contains ':' (an IPv6 address needs [brackets])";
    }
  }
  if (url.find('#') != std::string_view::npos && url.find('#') != url.rfind('#')) return "the URL has more than one '#'";
  return "the URL is not valid";
}

}  // namespace livekit::signal_client
