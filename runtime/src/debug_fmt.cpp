/*
 * Appends strings, floats and durations to a caller's string in the style of Rust's Debug output.
 * Text is decoded one code point at a time, and each is escaped, copied or replaced; both float
 * widths share one template, and durations are split with integer arithmetic. The appenders only
 * add to the end of the string and keep no state between calls.
 */
#include "zorv_rt/debug_fmt.h"

#include <charconv>
#include <cmath>

namespace zorv_rt {
namespace {

struct Range32 {
  char32_t lo, hi;
};

// Characters Rust prints as \u{..} inside a debug string: controls, separators other than
// the space, invisible format characters, private use, non-characters, and the combining
// (grapheme-extending) marks that would otherwise fuse with the quote or the previous
// character.
constexpr Range32 kEscaped[] = {
    {0x00, 0x1f},       {0x7f, 0x9f},       {0xa0, 0xa0},       {0xad, 0xad},       {0x300, 0x36f},
    {0x483, 0x489},     {0x591, 0x5bd},     {0x5bf, 0x5bf},     {0x5c1, 0x5c2},     {0x5c4, 0x5c5},
    {0x5c7, 0x5c7},     {0x600, 0x605},     {0x610, 0x61a},     {0x61c, 0x61c},     {0x64b, 0x65f},
    {0x670, 0x670},     {0x6d6, 0x6dd},     {0x6df, 0x6e4},     {0x6e7, 0x6e8},     {0x6ea, 0x6ed},
    {0x70f, 0x70f},     {0x900, 0x902},     {0x93a, 0x93a},     {0x93c, 0x93c},     {0x941, 0x948},
    {0x94d, 0x94d},     {0x951, 0x957},     {0x962, 0x963},     {0x1680, 0x1680},   {0x180e, 0x180e},
    {0x1ab0, 0x1aff},   {0x1dc0, 0x1dff},   {0x2000, 0x200f},   {0x2028, 0x202f},   {0x205f, 0x2064},
    {0x2066, 0x206f},   {0x20d0, 0x20f0},   {0x3000, 0x3000},   {0x302a, 0x302f},   {0x3099, 0x309a},
    {0xd800, 0xdfff},   {0xe000, 0xf8ff},   {0xfdd0, 0xfdef},   {0xfe00, 0xfe0f},   {0xfe20, 0xfe2f},
    {0xfeff, 0xfeff},   {0xfff0, 0xfffb},   {0xfffe, 0xffff},   {0x1f3fb, 0x1f3ff}, {0xe0000, 0xe0fff},
    {0xf0000, 0x10ffff},
};

// Bounds are inclusive. The final mask drops the plane number and the lowest bit, so 0x1fffe and
// 0x1ffff both give 0xfffe.
bool escaped_as_unicode(char32_t c) {
  for (auto& r : kEscaped)
    if (c >= r.lo && c <= r.hi) return true;
  // The last two code points of every plane are non-characters.
  return (c & 0xfffe) == 0xfffe;
}

// Decodes one UTF-8 sequence at `s`; invalid or truncated input yields U+FFFD for one byte.
char32_t decode(std::string_view s, size_t& len) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // Read without a size check: `s` must not be empty, which the loop in append_debug_str ensures.
  unsigned char c = b(0);
  len = 1;
  if (c < 0x80) return c;
  size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
  if (n == 0 || n > 4 || s.size() < n) return 0xfffd;
  // Keeps the payload bits of the lead byte. For c3 a9, n is 2 and the mask 0x1f, leaving 3; the
  // loop then makes (3 << 6) | 0x29 = 0xe9.
  char32_t cp = c & (0x7f >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0xfffd;
    cp = (cp << 6) | (b(i) & 0x3f);
  }
  // Refuses encodings longer than needed (e0 80 80 would give 0) and surrogates.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff))
    return 0xfffd;
  // Set only after every check has passed, so a failure consumes one byte and decoding resumes at
  // the next.
  len = n;
  return cp;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

// Rust's float Debug: shortest round-trip digits, decimal with at least one fractional
// digit between 1e-4 and 1e16, exponent form ("1e16", "1.5e-5") outside.
template <class F>
void append_float(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  char buf[64];
  F a = std::fabs(v);
  // Zero is kept out of the exponent form, although it is below 1e-4, so that it prints as "0.0".
  if (a != 0 && (a < F(1e-4) || a >= F(1e16))) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, end - buf);
    auto e = s.find('e');
    out.append(s.substr(0, e));
    out += 'e';
    int exp = 0;
    // to_chars writes "1e+16" and "1.5e-05". from_chars accepts no plus sign, so it is skipped,
    // and going through an int drops the leading zero: "1e16", "1.5e-5".
    std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp);
    fmt::format_to(std::back_inserter(out), "{}", exp);
    return;
  }
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string_view s(buf, end - buf);
  out.append(s);
  // The shortest form of a whole number has no point: 100 becomes "100.0".
  if (s.find('.') == std::string_view::npos) out += ".0";
}

}  // namespace

void append_debug_str(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    size_t len;
    char32_t c = decode(s, len);
    switch (c) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      default:
        // The length tells two cases of U+FFFD apart: with 1 it stands for an invalid byte and is
        // encoded afresh, with 3 it was in the input and is copied.
        if (escaped_as_unicode(c))
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<uint32_t>(c));
        else if (len == 1 && c != 0xfffd)
          out += static_cast<char>(c);
        else if (c == 0xfffd && len == 1)
          append_utf8(out, c);
        else
          out.append(s.substr(0, len));
    }
    s.remove_prefix(len);
  }
  out += '"';
}

std::string debug_str(std::string_view s) {
  std::string out;
  append_debug_str(out, s);
  return out;
}

// Each width keeps its own type, because the shortest digits depend on it: 0.1f gives "0.1", but
// widened to double it would give "0.10000000149011612".
void append_debug_f64(std::string& out, double v) { append_float(out, v); }
void append_debug_f32(std::string& out, float v) { append_float(out, v); }

void append_debug_duration(std::string& out, std::chrono::nanoseconds d) {
  // Rust's Duration is unsigned; a negative one is shown with a sign rather than wrapped.
  uint64_t ns = d.count() < 0 ? static_cast<uint64_t>(-d.count()) : static_cast<uint64_t>(d.count());
  if (d.count() < 0) out += '-';
  uint64_t whole, frac, scale;
  const char* unit;
  // `scale` is the place value of the first fractional digit in the chosen unit.
  if (ns >= 1'000'000'000) {
    whole = ns / 1'000'000'000, frac = ns % 1'000'000'000, scale = 100'000'000, unit = "s";
  } else if (ns >= 1'000'000) {
    whole = ns / 1'000'000, frac = ns % 1'000'000, scale = 100'000, unit = "ms";
  } else if (ns >= 1'000) {
    whole = ns / 1'000, frac = ns % 1'000, scale = 100, unit = "µs";
  } else {
    whole = ns, frac = 0, scale = 1, unit = "ns";
  }
  fmt::format_to(std::back_inserter(out), "{}", whole);
  if (frac) {
    out += '.';
    // Stops when nothing is left, so trailing zeros are not printed, while inner ones are. For
    // 1'050'000'000 ns, frac is 50'000'000: the digits are 0, then 5, giving "1.05s".
    while (frac) {
      out += static_cast<char>('0' + frac / scale);
      frac %= scale;
      scale /= 10;
    }
  }
  out += unit;
}

}  // namespace zorv_rt
