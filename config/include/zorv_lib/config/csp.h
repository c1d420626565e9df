#pragma once
// The content security policy of the pages and the header value of one page response.
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zorv_lib::config {

// Sources either as one space-separated text or as a list.
using SourceList = std::variant<std::string, std::vector<std::string>>;

// Directive name → sources, at most one entry per name. Kept in insertion order; browsers
// do not care about the order and nothing here depends on it.
struct ContentSecurityPolicy {
  std::vector<std::pair<std::string, SourceList>> directives;

  const SourceList* find(std::string_view name) const;
  SourceList* find(std::string_view name);
  // Adds or replaces `name`.
  void insert(std::string name, SourceList sources);
};

// The program's twelve directives.
ContentSecurityPolicy default_policy();

enum class CspHashKind { Script = 0, Style = 1 };
struct CspHash {
  CspHashKind kind = CspHashKind::Script;
  std::string_view source;  // "'sha256-<base64>'"
};

// Placeholders a page may carry; each is replaced by a fresh nonce per response.
inline constexpr std::string_view kScriptNoncePlaceholder = "{{zorv-csp-script-nonce}}";
inline constexpr std::string_view kStyleNoncePlaceholder = "{{zorv-csp-style-nonce}}";

// "<name> <sources>" joined with "; ", no trailing separator.
std::string render_policy(const ContentSecurityPolicy& policy);

struct PagePolicy {
  std::string page_text;  // changed only where it carried nonce placeholders
  std::string header;     // the value of "Content-Security-Policy"
};

// One page response: a copy of `policy` with the page's nonces and hashes added to
// "script-src" and "style-src", except directives listed in `untouched`.
PagePolicy policy_for_page(const ContentSecurityPolicy& policy, std::span<const std::string> untouched,
                           std::string_view page_text, std::span<const CspHash> hashes);

}  // namespace zorv_lib::config
