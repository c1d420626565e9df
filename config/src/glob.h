#pragma once
// Window and webview label patterns: shell wildcards matched against the whole label,
// case-sensitively; "/" and a leading "." are ordinary characters.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_lib::config {

class GlobPattern {
 public:
  static std::expected<GlobPattern, std::string> compile(std::string_view text);

  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  struct Range {
    unsigned char lo, hi;
  };
  struct Token {
    enum Kind { Literal, One, Star, Class } kind;
    unsigned char ch = 0;
    bool negated = false;
    std::vector<Range> ranges;
  };
  bool token_matches(const Token& t, unsigned char c) const;

  std::string text_;
  bool literal_ = true;  // no wildcard: a plain comparison
  std::vector<Token> tokens_;
};

}  // namespace zorv_lib::config
