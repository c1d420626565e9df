/*
 * Makes real H.264 and H.265 test streams by running the ffmpeg command line, then cuts the output
 * into access units. make_h26x_stream drives the chain: encode into a temporary directory, read
 * the file, split it into NAL units, group those at the delimiters. The grouping relies on the
 * encoder options that switch delimiters on. LogCapture is separate and gathers WebRTC log lines
 * for tests to search.
 */
#include "video_test_support.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace video_test {

// mkdtemp replaces the six X characters in place, so it needs a writable string.
TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zorv-video-XXXXXX").string();
  path_ = ::mkdtemp(pattern.data());
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Splits an Annex B stream at its 00 00 01 codes. For 00 00 00 01 41 9a 00 00 01 67 it returns {41
// 9a} and {67}. Bytes before the first code are dropped, and input without a code gives an empty
// list.
std::vector<Bytes> nal_units(const Bytes& s) {
  std::vector<Bytes> units;
  size_t i = 0, start = std::string::npos;
  while (i + 3 <= s.size()) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      if (start != std::string::npos) {
        // Zeros before a start code are padding or the first byte of a four-byte code, not part of
        // the unit.
        size_t end = i;
        while (end > start && s[end - 1] == 0) --end;
        units.emplace_back(s.begin() + start, s.begin() + end);
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start != std::string::npos && start < s.size()) units.emplace_back(s.begin() + start, s.end());
  return units;
}

std::vector<AccessUnit> split_access_units(H26x codec, const Bytes& stream) {
  std::vector<AccessUnit> units;
  // H.264 keeps the type in the low five bits (0x67 gives 7), H.265 in the six bits above the
  // lowest (0x40 gives 32).
  const auto type_of = [&](uint8_t header) { return codec == H26x::kH264 ? header & 0x1f : (header >> 1) & 0x3f; };
  const int aud = codec == H26x::kH264 ? 9 : 35;
  for (const auto& nalu : nal_units(stream)) {
    if (nalu.empty()) continue;
    const int type = type_of(nalu[0]);
    // A delimiter opens a new unit; the empty check gives leading NAL units a home when the stream
    // starts without one.
    if (type == aud || units.empty()) units.push_back({});
    auto& au = units.back();
    static const uint8_t kStart[] = {0, 0, 0, 1};
    au.data.insert(au.data.end(), kStart, kStart + 4);
    au.data.insert(au.data.end(), nalu.begin(), nalu.end());
    // IDR slices for H.264, the random access picture types 16 to 21 for H.265.
    if (codec == H26x::kH264 ? type == 5 : (type >= 16 && type <= 21)) au.key = true;
  }
  return units;
}

// Equal keyint and min-keyint with scenecut off fix the key frames: 10 frames with gop 5 put them
// at 0 and 5. No B-frames means decode order is display order. A failed command returns an empty
// list, so callers check the size.
std::vector<AccessUnit> make_h26x_stream(H26x codec, int width, int height, int frames, int gop) {
  TempDir dir;
  const auto out = dir / (codec == H26x::kH264 ? "stream.264" : "stream.265");
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" + size +
                    ":rate=30 -frames:v " + std::to_string(frames) + " -pix_fmt yuv420p ";
  if (codec == H26x::kH264) {
    cmd += "-c:v libx264 -profile:v baseline -preset ultrafast -tune zerolatency -bf 0 -g " + std::to_string(gop) +
           " -x264-params aud=1:keyint=" + std::to_string(gop) + ":min-keyint=" + std::to_string(gop) +
           ":scenecut=0 -f h264 ";
  } else {
    cmd += "-c:v libx265 -preset ultrafast -tune zerolatency -x265-params log-level=error:aud=1:bframes=0:keyint=" +
           std::to_string(gop) + ":min-keyint=" + std::to_string(gop) + ":scenecut=0:repeat-headers=1 -f hevc ";
  }
  cmd += out.string();
  if (!run(cmd)) return {};
  return split_access_units(codec, read_file(out));
}

// The logger keeps a pointer to this object until the destructor takes it off again.
LogCapture::LogCapture(rtc::LoggingSeverity min) { rtc::LogMessage::AddLogToStream(this, min); }
LogCapture::~LogCapture() { rtc::LogMessage::RemoveLogToStream(this); }

void LogCapture::OnLogMessage(const std::string& message) {
  std::lock_guard lock(mutex_);
  lines_.push_back(message);
}

void LogCapture::OnLogMessage(const std::string& message, rtc::LoggingSeverity) { OnLogMessage(message); }

// Counts lines containing the text; a line with two matches counts once.
int LogCapture::count(const std::string& needle) {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const auto& line : lines_) n += line.find(needle) != std::string::npos;
  return n;
}

// Returns a copy, so callers can walk it while other threads keep logging.
std::vector<std::string> LogCapture::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace video_test
