#pragma once
// Remote origin patterns: the subset of URL Pattern constructor strings that the access table
// uses, "<scheme>://<host>[:<port>][/ or /*]". Username, password, pathname, search and hash
// are wildcards; protocol, hostname and port must match exactly. Anything else fails to
// compile with a clear error, so the table never holds a pattern that means something else.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zorv_lib::config {

// The components of a page URL that the patterns compare, normalised the way the URL
// standard does (lower-case scheme and host, numeric IPv4 forms canonical, default port empty).
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
  int port_number = -1;  // -1 when `port` is empty
};

// Nothing when `url` is not an absolute URL with a host that can be compared safely.
std::optional<UrlParts> parse_url_parts(std::string_view url);

class UrlPattern {
 public:
  static std::expected<UrlPattern, std::string> compile(std::string_view text);

  bool matches(const UrlParts& url) const {
    // The port differs between the table's entries: compare it first, as a number.
    return url.port_number == port_number_ && url.host == hostname_ && url.scheme == protocol_;
  }
  const std::string& text() const { return text_; }
  const std::string& protocol() const { return protocol_; }
  const std::string& hostname() const { return hostname_; }
  const std::string& port() const { return port_; }

 private:
  std::string text_;
  std::string protocol_;
  std::string hostname_;
  std::string port_;
  int port_number_ = -1;
};

}  // namespace zorv_lib::config
