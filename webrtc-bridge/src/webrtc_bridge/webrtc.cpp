#include "webrtc_bridge/webrtc.h"

#include <zorv_rt/log.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "livekit_ffi/log_sink.h"
#include "webrtc_bridge/ffi_guard.h"

namespace webrtc_bridge::webrtc::ffi {
namespace {

constexpr std::string_view kMask = "[redacted]";

bool iequals_at(std::string_view text, size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
  return true;
}

bool ends_value(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == ',' || c == ';' ||
         c == '&' || c == '}' || c == ')' || c == ']';
}

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The library writes a candidate as "Cand[transport:foundation:component:protocol:priority:
// address:type:related address:ufrag:password:network id:network cost:generation]". The
// addresses hold colons (and an IPv6 one brackets), so the fields are counted from the end:
// the ICE user fragment and password come before the three numbers. Where the candidate ends,
// the masked form goes to `out` and the position after it is returned; else nothing.
std::optional<size_t> mask_candidate(std::string_view line, size_t at, std::string& out) {
  constexpr std::string_view kOpen = "Cand[";
  if (line.substr(at, kOpen.size()) != kOpen) return std::nullopt;
  const size_t inner = at + kOpen.size();
  for (size_t close = line.find(']', inner); close != std::string_view::npos; close = line.find(']', close + 1)) {
    std::vector<std::string_view> fields;
    for (size_t start = inner;;) {
      size_t colon = line.find(':', start);
      if (colon == std::string_view::npos || colon > close) {
        fields.push_back(line.substr(start, close - start));
        break;
      }
      fields.push_back(line.substr(start, colon - start));
      start = colon + 1;
    }
    const size_t n = fields.size();
    if (n < 13 || !all_digits(fields[n - 1]) || !all_digits(fields[n - 2]) || !all_digits(fields[n - 3])) continue;
    out.append(kOpen);
    for (size_t f = 0; f < n; ++f) {
      if (f) out.push_back(':');
      out.append((f == n - 4 || f == n - 5) && !fields[f].empty() ? kMask : fields[f]);
    }
    out.push_back(']');
    return close + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string_view strip_line_break(std::string_view line) {
  if (line.ends_with("\r\n")) return line.substr(0, line.size() - 2);
  if (line.ends_with('\n')) return line.substr(0, line.size() - 1);
  return line;
}

std::string redact_secrets(std::string_view line) {
  // Longest names first so that "ice-pwd" is not taken for "pwd".
  static constexpr std::array<std::string_view, 5> kKeys = {"ice-pwd", "credential", "password", "passwd", "pwd"};
  std::string out;
  out.reserve(line.size());
  size_t i = 0;
  while (i < line.size()) {
    if (auto after = mask_candidate(line, i, out)) {
      i = *after;
      continue;
    }
    // turn:user:secret@host and turns:... carry credentials in their user information.
    if ((iequals_at(line, i, "turn:") || iequals_at(line, i, "turns:")) && (i == 0 || !is_word_char(line[i - 1]))) {
      size_t scheme_end = line.find(':', i) + 1;
      size_t end = scheme_end;
      while (end < line.size() && !ends_value(line[end]) && line[end] != '@') ++end;
      out.append(line.substr(i, scheme_end - i));
      if (end < line.size() && line[end] == '@') {
        out.append(kMask);
      } else {
        out.append(line.substr(scheme_end, end - scheme_end));
      }
      i = end;
      continue;
    }
    bool matched = false;
    if (i == 0 || !is_word_char(line[i - 1])) {
      for (std::string_view key : kKeys) {
        if (!iequals_at(line, i, key)) continue;
        size_t sep = i + key.size();
        size_t value = sep;
        while (value < line.size() && (line[value] == ':' || line[value] == '=' || line[value] == ' ' ||
                                       line[value] == '"' || line[value] == '\''))
          ++value;
        bool has_separator = value > sep && line.substr(sep, value - sep).find_first_of(":=") != std::string_view::npos;
        size_t end = value;
        while (end < line.size() && !ends_value(line[end])) ++end;
        if (!has_separator || end == value) break;
        out.append(line.substr(i, value - i));
        out.append(kMask);
        i = end;
        matched = true;
        break;
      }
    }
    if (!matched) out.push_back(line[i++]);
  }
  return out;
}

void forward_log_line(std::string line, int /*severity*/) {
  ffi_entry("webrtc_bridge::webrtc::ffi::new_log_sink::fnc", [&] {
    static const auto log = zorv_rt::logger("libwebrtc");
    if (!log->should_log(spdlog::level::debug)) return;
    log->debug("{}", redact_secrets(strip_line_break(line)));
  });
}

namespace {

livekit_ffi::LogSink* process_sink(bool create) {
  // Kept to the very end: unregistering during static destruction could race the library's own
  // logging state, so the one sink of the process is never destroyed.
  static std::once_flag once;
  static std::atomic<livekit_ffi::LogSink*> sink{nullptr};
  if (create) std::call_once(once, [] { sink = livekit_ffi::new_log_sink(&forward_log_line).release(); });
  return sink.load();
}

}  // namespace

void init_log_forwarding() {
  process_sink(true);
  refresh_log_forwarding();
}

void refresh_log_forwarding() {
  auto* sink = process_sink(false);
  if (!sink) return;
  static const auto log = zorv_rt::logger("libwebrtc");
  sink->set_active(log->should_log(spdlog::level::debug));
}

bool log_forwarding_active() {
  auto* sink = process_sink(false);
  return sink && sink->active();
}

}  // namespace webrtc_bridge::webrtc::ffi
