#pragma once
// Shared by the video coding tests: real streams made at test time by ffmpeg (libx264, libx265,
// libaom), split into access units, and a log sink that keeps the library's log lines.
#include <rtc_base/logging.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace video_test {

using Bytes = std::vector<uint8_t>;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

Bytes read_file(const std::filesystem::path& path);
// Runs a shell command; true when it exits with 0.
bool run(const std::string& command);

struct AccessUnit {
  Bytes data;
  bool key = false;
};

enum class H26x { kH264, kH265 };

// An Annex B stream of `frames` pictures of width x height (moving test pattern), one key frame
// every `gop` pictures, access unit delimiters on, no B-frames; split into access units.
std::vector<AccessUnit> make_h26x_stream(H26x codec, int width, int height, int frames, int gop);
// Splits an Annex B stream at its access unit delimiters.
std::vector<AccessUnit> split_access_units(H26x codec, const Bytes& stream);
// Start-code separated NAL units of an access unit (without start codes).
std::vector<Bytes> nal_units(const Bytes& annexb);

// Collects the library's log lines while it lives.
class LogCapture : public rtc::LogSink {
 public:
  explicit LogCapture(rtc::LoggingSeverity min = rtc::LS_INFO);
  ~LogCapture() override;
  void OnLogMessage(const std::string& message) override;
  void OnLogMessage(const std::string& message, rtc::LoggingSeverity severity) override;
  int count(const std::string& needle);
  std::vector<std::string> lines();
  void clear();

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace video_test
