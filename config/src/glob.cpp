/*
 * Compiles a shell-style pattern into tokens once and then matches labels against them without
 * recursion. Patterns without wildcards skip the tokens and compare the text directly. Matching
 * works on bytes, so "?" takes one byte, not one multi-byte character.
 */
#include "glob.h"

#include <fmt/format.h>

namespace zorv_lib::config {

std::expected<GlobPattern, std::string> GlobPattern::compile(std::string_view text) {
  GlobPattern p;
  p.text_ = std::string(text);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '*') {
      p.literal_ = false;
      // Runs of stars mean the same as one.
      if (p.tokens_.empty() || p.tokens_.back().kind != Token::Star) p.tokens_.push_back(Token{Token::Star, 0, false, {}});
    } else if (c == '?') {
      p.literal_ = false;
      p.tokens_.push_back(Token{Token::One, 0, false, {}});
    } else if (c == '[') {
      p.literal_ = false;
      Token t{Token::Class, 0, false, {}};
      std::size_t j = i + 1;
      if (j < text.size() && text[j] == '!') {
        t.negated = true;
        ++j;
      }
      bool first = true;
      bool closed = false;
      while (j < text.size()) {
        // A "]" right after the opening (or "!") is a member, not the end.
        if (text[j] == ']' && !first) {
          closed = true;
          break;
        }
        const auto lo = static_cast<unsigned char>(text[j]);
        // The dash forms a range only with a member after it: "[a-c]" is one range, while "[a-]"
        // holds "a" and "-".
        if (j + 2 < text.size() && text[j + 1] == '-' && text[j + 2] != ']') {
          const auto hi = static_cast<unsigned char>(text[j + 2]);
          if (hi < lo) return std::unexpected(fmt::format("invalid glob pattern \"{}\": reversed range", text));
          t.ranges.push_back({lo, hi});
          j += 3;
        } else {
          t.ranges.push_back({lo, lo});
          ++j;
        }
        first = false;
      }
      if (!closed) return std::unexpected(fmt::format("invalid glob pattern \"{}\": unclosed \"[\"", text));
      p.tokens_.push_back(std::move(t));
      // i now stands on the closing bracket, and the loop's own increment steps past it.
      i = j;
    } else {
      p.tokens_.push_back(Token{Token::Literal, static_cast<unsigned char>(c), false, {}});
    }
  }
  return p;
}

bool GlobPattern::token_matches(const Token& t, unsigned char c) const {
  switch (t.kind) {
    case Token::Literal: return t.ch == c;
    case Token::One: return true;
    case Token::Class: {
      bool in = false;
      for (const auto& r : t.ranges) in = in || (c >= r.lo && c <= r.hi);
      // For "[!a-c]" the byte "b" is in a range and negated is set, so it fails, while "d" passes.
      return in != t.negated;
    }
    case Token::Star: break;
  }
  return false;
}

bool GlobPattern::matches(std::string_view label) const {
  if (literal_) return label == text_;
  // Greedy matching with one backtrack point: the last star seen.
  std::size_t ti = 0, si = 0;
  std::size_t star_t = std::string::npos, star_s = 0;
  while (si < label.size()) {
    if (ti < tokens_.size() && tokens_[ti].kind == Token::Star) {
      star_t = ti++;
      star_s = si;
    } else if (ti < tokens_.size() && token_matches(tokens_[ti], static_cast<unsigned char>(label[si]))) {
      ++ti;
      ++si;
    } else if (star_t != std::string::npos) {
      // Lets the last star take one more byte and retries behind it. For "*ab" on "aab" the first
      // try fails at the second "a", the star then takes one "a" and "ab" fits. Earlier stars need
      // no retry, because the last one can absorb whatever they would.
      ti = star_t + 1;
      si = ++star_s;
    } else {
      return false;
    }
  }
  while (ti < tokens_.size() && tokens_[ti].kind == Token::Star) ++ti;
  // Tokens left over other than stars each need a byte, so the label was too short.
  return ti == tokens_.size();
}

}  // namespace zorv_lib::config
