/*
 * Lets tests compare against outside programs through files and shell commands. PythonCrossCheck
 * exchanges JSON files with a script, and EncodeClip has ffmpeg write a clip and cuts it into
 * units, both inside the caller's TempDir. A command that exits with an error gives an empty
 * result, which the caller has to check for.
 */
#pragma once
// Running the independent implementation (python3-cryptography) and ffmpeg from a test, each test in
// a temporary folder of its own.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_frames.h"

namespace protection_test {

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "zorv-protection-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::filesystem::path ToolsDir() {
  const char* dir = std::getenv("ZORV_PROTECTION_TOOLS");
  // Without the variable the path is empty, and the script is looked up in the working directory.
  return dir ? dir : "";
}

inline Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline int Run(const std::string& command) { return std::system(command.c_str()); }

// Hands `in` to the Python cross-check and returns its answer.
inline nlohmann::json PythonCrossCheck(const TempDir& dir, const nlohmann::json& in) {
  // The temporary stream closes at the end of this statement, so the file is complete before
  // Python starts.
  std::ofstream(dir / "in.json") << in.dump();
  const std::string cmd = "/usr/bin/python3 '" + (ToolsDir() / "crosscheck.py").string() + "' '" +
                          (dir / "in.json").string() + "' '" + (dir / "out.json").string() + "'";
  if (Run(cmd) != 0) return {};
  std::ifstream out(dir / "out.json");
  return nlohmann::json::parse(out);
}

// Access units of a short test-pattern clip, split at the access unit delimiters.
inline std::vector<Bytes> EncodeClip(const TempDir& dir, bool h265) {
  const auto file = dir / (h265 ? "clip.hevc" : "clip.h264");
  const std::string codec = h265 ? "-c:v libx265 -x265-params aud=1:keyint=4:log-level=error -f hevc"
                                 : "-c:v libx264 -x264-params aud=1:keyint=4 -f h264";
  const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=160x96:rate=10 "
                          "-frames:v 8 " + codec + " '" + file.string() + "'";
  if (Run(cmd) != 0) return {};
  const Bytes stream = ReadFile(file);
  std::vector<size_t> starts;
  for (size_t i = 0; i + 4 < stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 0 && stream[i + 3] == 1) {
      const uint8_t nal = stream[i + 4];
      // H.265 keeps the type in bits 1 to 6, so 0x46 gives 35. H.264 uses the low five bits, so
      // 0x09 gives 9.
      const bool aud = h265 ? ((nal >> 1) & 0x3F) == 35 : (nal & 0x1F) == 9;
      if (aud) starts.push_back(i);
    }
  }
  std::vector<Bytes> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    // The last unit runs to the end of the stream.
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : stream.size();
    units.emplace_back(stream.begin() + starts[k], stream.begin() + end);
  }
  return units;
}

}  // namespace protection_test
