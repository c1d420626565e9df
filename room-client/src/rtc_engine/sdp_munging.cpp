/*
 * Edits an offer's SDP as a list of lines and writes it back as text. The codec rewrites first
 * collect payload types from the a=rtpmap lines, then look for the a=fmtp lines that carry those
 * numbers; when no such codec is present they return the input unchanged. The bitrate to write is
 * worked out separately, from the publishing target and the connection's setup time. Nothing is
 * kept between calls, so one rewrite's result can be passed to the next.
 */
#include "rtc_engine/sdp_munging.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "zorv_rt/log.h"

namespace livekit::rtc_engine {

namespace {

constexpr std::string_view kTarget = "livekit::rtc_engine::peer_transport";

// The lines of an SDP text and the separator they were split at ("\r\n" when the text has
// one anywhere, else "\n"); empty pieces are kept.
struct SdpLines {
  std::vector<std::string> lines;
  std::string separator;

  // One CRLF anywhere selects CRLF for the whole text; a lone newline then stays inside its line
  // instead of splitting it.
  explicit SdpLines(std::string_view text) : separator(text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n") {
    size_t start = 0;
    for (;;) {
      size_t end = text.find(separator, start);
      if (end == std::string_view::npos) {
        // Text that ends with the separator leaves an empty last piece, from which join() restores
        // the single final separator: "a\nb\n" is held as "a", "b" and "" and comes out the same.
        lines.emplace_back(text.substr(start));
        break;
      }
      lines.emplace_back(text.substr(start, end - start));
      start = end + separator.size();
    }
  }

  // Joined with the separator, ending with one.
  std::string join() const {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) out += separator;
      out += lines[i];
    }
    if (!out.ends_with(separator)) out += separator;
    return out;
  }
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The first two whitespace-separated pieces after `prefix` on a trimmed line.
std::pair<std::string_view, std::string_view> two_pieces(std::string_view t, size_t prefix) {
  // The prefix must not be longer than the line, or substr throws; the callers test it with
  // starts_with first.
  std::string_view rest = t.substr(prefix);
  auto next = [&rest]() -> std::string_view {
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    size_t n = 0;
    while (n < rest.size() && !is_space(rest[n])) ++n;
    std::string_view piece = rest.substr(0, n);
    rest.remove_prefix(n);
    return piece;
  };
  auto first = next();
  auto second = next();
  return {first, second};
}

bool names_video_codec(std::string_view codec) {
  if (codec.starts_with("VP8/90000") || codec.starts_with("VP9/90000") || codec.starts_with("AV1/90000")) return true;
  return codec.size() >= 10 && (codec.starts_with("H264/90000") || codec.starts_with("H265/90000"));
}

// Payload types of rtpmap lines whose codec piece passes `wanted`, in line order.
template <class Pred>
std::vector<std::string> payload_types(const SdpLines& sdp, Pred wanted) {
  std::vector<std::string> out;
  for (const auto& line : sdp.lines) {
    auto t = trim(line);
    if (!t.starts_with("a=rtpmap:")) continue;
    auto [pt, codec] = two_pieces(t, 9);
    if (!pt.empty() && !codec.empty() && wanted(codec)) out.emplace_back(pt);
  }
  return out;
}

// The first payload type whose format-line prefix the untrimmed line starts with.
const std::string* format_line_of(const std::string& line, const std::vector<std::string>& types) {
  // The space after the number keeps payload type 9 from matching the format line of type 96.
  for (const auto& pt : types)
    if (line.starts_with("a=fmtp:" + pt + " ")) return &pt;
  return nullptr;
}

uint32_t round_clamp_u32(double v) {
  double r = std::round(v);  // halves away from zero
  // Written as a negation so that NaN gives 0 too; casting it to an integer would be undefined.
  if (!(r > 0)) return 0;
  if (r > 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(r);
}

}  // namespace

std::string munge_recvonly(std::string_view text) {
  SdpLines sdp(text);
  bool rtp_section = false;
  for (auto& line : sdp.lines) {
    auto t = trim(line);
    if (t.size() >= 2 && t.starts_with("m=")) {
      // "UDP/TLS/RTP/SAVPF" counts as RTP, "UDP/DTLS/SCTP" does not. The flag holds until the next
      // m= line.
      rtp_section = t.find("RTP/") != std::string_view::npos;
    } else if (t == "a=inactive" && rtp_section) {
      line = "a=recvonly";
    }
  }
  return sdp.join();
}

std::string munge_opus_stereo(std::string_view text) {
  SdpLines sdp(text);
  auto opus = payload_types(sdp, [](std::string_view codec) { return codec.starts_with("opus/48000"); });
  // Returning here skips join(), which could add a final separator to the text.
  if (opus.empty()) return std::string(text);
  for (auto& line : sdp.lines)
    if (format_line_of(line, opus) && line.find("stereo=") == std::string::npos) line += ";stereo=1";
  return sdp.join();
}

bool has_video_codec(std::string_view sdp) {
  for (std::string_view codec : {" VP8/90000", " VP9/90000", " AV1/90000", " H264/90000", " H265/90000"})
    if (sdp.find(codec) != std::string_view::npos) return true;
  return false;
}

std::string munge_start_bitrate(std::string_view text, uint32_t start_kbps) {
  SdpLines sdp(text);
  auto video = payload_types(sdp, names_video_codec);
  if (video.empty()) return std::string(text);
  const std::string parameter = "x-google-start-bitrate=";
  const std::string value = parameter + std::to_string(start_kbps);

  for (auto& line : sdp.lines) {
    if (!format_line_of(line, video)) continue;
    if (auto at = line.find(parameter); at != std::string::npos) {
      auto end = line.find(';', at);
      // Replaces up to the next semicolon or the line's end, so parameters that follow survive:
      // with 900, "x-google-start-bitrate=300;a=1" becomes "x-google-start-bitrate=900;a=1".
      line.replace(at, (end == std::string::npos ? line.size() : end) - at, value);
    } else {
      line += ";" + value;
    }
  }

  // Every payload type that has a format line, video or not; the pass below adds a line just for
  // video types missing here.
  std::vector<std::string> with_format;
  for (const auto& line : sdp.lines) {
    auto t = trim(line);
    if (!t.starts_with("a=fmtp:")) continue;
    auto [pt, rest] = two_pieces(t, 7);
    (void)rest;
    if (!pt.empty()) with_format.emplace_back(pt);
  }

  std::vector<std::string> out;
  out.reserve(sdp.lines.size() + video.size());
  for (auto& line : sdp.lines) {
    // Copied, not moved: the views taken below still point into this line.
    out.push_back(line);
    auto t = trim(line);
    if (!t.starts_with("a=rtpmap:")) continue;
    auto [pt, codec] = two_pieces(t, 9);
    if (pt.empty() || codec.empty() || !names_video_codec(codec)) continue;
    if (std::find(with_format.begin(), with_format.end(), pt) != with_format.end()) continue;
    std::string added = "a=fmtp:" + std::string(pt) + " " + value;
    auto log = zorv_rt::logger(kTarget);
    if (log->should_log(spdlog::level::debug)) log->debug("Creating fmtp line for {} (pt={}): {}", codec, pt, added);
    out.push_back(std::move(added));
  }
  sdp.lines = std::move(out);
  return sdp.join();
}

std::optional<uint32_t> start_bitrate_kbps(uint64_t target_bitrate_bps,
                                           std::optional<std::chrono::nanoseconds> connection_setup_time,
                                           bool uncapped) {
  const uint64_t kbps = target_bitrate_bps / 1000;
  // The division drops the remainder, so 299,999 bps counts as 299 kbps and gets no start bitrate.
  if (kbps < 300) return std::nullopt;
  uint32_t cap = 1000;
  if (connection_setup_time) {
    double s = std::chrono::duration<double>(*connection_setup_time).count();
    // A setup of 2.5 s gives x = 0.5 and a cap of 650 kbps; the clamp keeps the cap between 300
    // and 1000.
    double x = std::clamp((s - 1.5) * 0.5, 0.0, 1.0);
    cap = round_clamp_u32(1000.0 - 700.0 * x);
  }
  // A 2000 kbps target gives 1800, which the default cap lowers to 1000. The rounding saturates at
  // 32 bits, so the cast below loses nothing.
  uint64_t base = std::min<uint64_t>(round_clamp_u32(static_cast<double>(kbps) * 0.9), kbps);
  return static_cast<uint32_t>(uncapped ? base : std::min<uint64_t>(cap, base));
}

}  // namespace livekit::rtc_engine
