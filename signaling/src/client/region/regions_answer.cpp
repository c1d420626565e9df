// Reading the regions answer and its cache-control header.
#include <cctype>
#include <limits>

#include <nlohmann/json.hpp>

#include "client/region/region_url_provider.h"

namespace livekit::signal_client {

namespace {

// The casts to unsigned char are needed because std::isspace is undefined for negative char
// values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Accepts decimal digits after at most one plus sign. Empty text, a lone "+", "-1" and "1 2" give
// nullopt, as does a number beyond 64 bits.
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v = 1844674407370955161, the digit 5 passes and
    // gives the largest uint64_t, while for 6 the limit drops to 1844674407370955160 and the
    // number is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

using json = nlohmann::json;

// Reads {"regions": [{"url": "..."}, ...]} keeping only the URLs; a doubled "regions" or
// "url" is an error, every other member is skipped.
class RegionsReader final : public nlohmann::json_sax<json> {
 public:
  // May hold part of the list when reading fails; parse_regions_answer then returns the error
  // instead.
  std::vector<std::string> urls;
  // Keeps the first problem: fail and parse_error write here only while it is empty.
  std::string error;

  bool null() override { return scalar("null"); }
  bool boolean(bool) override { return scalar("boolean"); }
  bool number_integer(number_integer_t) override { return scalar("integer"); }
  bool number_unsigned(number_unsigned_t) override { return scalar("integer"); }
  bool number_float(number_float_t, const string_t&) override { return scalar("floating point"); }
  bool binary(binary_t&) override { return scalar("bytes"); }
  bool string(string_t& s) override {
    // Only a string that directly follows a "url" key is collected; any other goes through the
    // same checks as the remaining scalars.
    if (skip_ > 0 || state_ != State::UrlValue) return scalar("string");
    urls.push_back(s);
    state_ = State::InRegion;
    return true;
  }
  bool start_object(std::size_t) override {
    // Skipping is tested before the state, so an object under an unknown key is passed over whole.
    if (skip_ > 0 || pending_skip()) return enter_skip();
    switch (state_) {
      case State::Start: state_ = State::InTop; return true;
      // Resetting the flag for each region keeps a second region's "url" from counting as a
      // duplicate and lets a missing one be noticed.
      case State::InArray: state_ = State::InRegion; has_url_ = false; return true;
      case State::RegionsValue: return fail("invalid type: map, expected a sequence");
      case State::UrlValue: return fail("invalid type: map, expected a string");
      default: return fail("unexpected map");
    }
  }
  bool end_object() override {
    if (skip_ > 0) return leave_skip();
    if (state_ == State::InRegion) {
      if (!has_url_) return fail("missing field `url` in struct RegionInfo");
      state_ = State::InArray;
      return true;
    }
    if (state_ == State::InTop) {
      if (!has_regions_) return fail("missing field `regions` in struct RegionsResponse");
      state_ = State::Done;
      return true;
    }
    return fail("unexpected end of map");
  }
  bool start_array(std::size_t) override {
    if (skip_ > 0 || pending_skip()) return enter_skip();
    switch (state_) {
      case State::RegionsValue: state_ = State::InArray; return true;
      case State::Start: return fail("invalid type: sequence, expected struct RegionsResponse");
      case State::InArray: return fail("invalid type: sequence, expected struct RegionInfo");
      case State::UrlValue: return fail("invalid type: sequence, expected a string");
      default: return fail("unexpected sequence");
    }
  }
  bool end_array() override {
    if (skip_ > 0) return leave_skip();
    if (state_ == State::InArray) {
      state_ = State::InTop;
      return true;
    }
    return fail("unexpected end of sequence");
  }
  bool key(string_t& k) override {
    // Keys inside a skipped value do not count. In {"regions":[{"extra":{"url":"x"},"url":"y"}]}
    // the inner "url" is passed over and the list holds just "y".
    if (skip_ > 0) return true;
    if (state_ == State::InTop) {
      if (k == "regions") {
        if (has_regions_) return fail("duplicate field `regions`");
        has_regions_ = true;
        state_ = State::RegionsValue;
      } else {
        // The state stays InTop; the next value clears the flag, whether it is a scalar or a
        // container.
        skip_next_ = true;
      }
      return true;
    }
    if (state_ == State::InRegion) {
      if (k == "url") {
        if (has_url_) return fail("duplicate field `url`");
        has_url_ = true;
        state_ = State::UrlValue;
      } else {
        skip_next_ = true;
      }
      return true;
    }
    return fail("unexpected key");
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error.empty()) error = ex.what();
    return false;
  }

 private:
  // RegionsValue and UrlValue mean that the key has been read and its value is due. After a URL
  // the state returns to InRegion, after a region to InArray, after the array to InTop, and
  // closing the top object gives Done.
  enum class State { Start, InTop, RegionsValue, InArray, InRegion, UrlValue, Done };

  bool pending_skip() const { return skip_next_; }
  bool enter_skip() {
    // The flag covers just the opening of the unknown value; from here the depth in skip_ carries
    // the skipping until the matching end.
    skip_next_ = false;
    ++skip_;
    return true;
  }
  bool leave_skip() {
    --skip_;
    return true;
  }
  // Accepts a scalar only when it is being skipped, either inside a skipped container or as the
  // direct value of an unknown key. Otherwise it is an error, worded by what the state expected.
  bool scalar(const char* what) {
    if (skip_ > 0) return true;
    if (skip_next_) {
      skip_next_ = false;
      return true;
    }
    switch (state_) {
      case State::Start: return fail(std::string("invalid type: ") + what + ", expected struct RegionsResponse");
      case State::RegionsValue: return fail(std::string("invalid type: ") + what + ", expected a sequence");
      case State::InArray: return fail(std::string("invalid type: ") + what + ", expected struct RegionInfo");
      case State::UrlValue: return fail(std::string("invalid type: ") + what + ", expected a string");
      default: return fail("unexpected value");
    }
  }
  // Returning false makes the parser stop.
  bool fail(std::string text) {
    if (error.empty()) error = std::move(text);
    return false;
  }

  State state_ = State::Start;
  bool has_regions_ = false;
  bool has_url_ = false;
  bool skip_next_ = false;
  // Number of open containers within a skipped value, 0 when nothing is skipped. The value [[1]]
  // under an unknown key takes it through 1, 2, 1 and 0.
  int skip_ = 0;
};

}  // namespace

// Splits the header at commas and returns the first max-age that parses. "public, max-age=60"
// gives 60 seconds, and in "max-age=x, max-age=30" the bad piece is passed over and 30 is used.
std::optional<std::chrono::seconds> cache_control_max_age(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (!iequals(name, "cache-control")) continue;
    std::string_view rest = value;
    for (;;) {
      size_t comma = rest.find(',');
      // Without a comma this is the whole remainder, as substr cuts npos to the end.
      std::string_view piece = rest.substr(0, comma);
      if (size_t eq = piece.find('='); eq != std::string_view::npos && iequals(trim(piece.substr(0, eq)), "max-age")) {
        if (auto v = parse_u64(trim(piece.substr(eq + 1)))) {
          constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max());
          // The parsed number is unsigned and may exceed the signed seconds count; capping it
          // keeps a huge max-age from turning negative.
          return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(*v, kMax)));
        }
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return std::nullopt;  // only the first cache-control header counts
  }
  return std::nullopt;
}

std::expected<std::vector<std::string>, std::string> parse_regions_answer(std::string_view body) {
  RegionsReader reader;
  // The last argument asks for strict parsing, so text after the closing brace is an error.
  bool ok = json::sax_parse(body.begin(), body.end(), &reader, nlohmann::detail::input_format_t::json, true);
  if (!ok || !reader.error.empty()) return std::unexpected(reader.error.empty() ? "invalid JSON" : reader.error);
  // An empty "regions" array arrives here as an empty list, not as an error.
  return std::move(reader.urls);
}

}  // namespace livekit::signal_client
