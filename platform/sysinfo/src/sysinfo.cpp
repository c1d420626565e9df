/*
 * Gathers system facts from uname and a sysfs file, then hands the raw text to helpers that parse
 * or trim it. A failed read ends as "0.0.0" or an empty text, so callers have no error to handle.
 */
#include "zorv_platform/sysinfo.h"

#include <sys/utsname.h>

#include <cctype>
#include <fstream>
#include <iterator>

namespace zorv_platform::sysinfo {

std::string os_name() {
#ifdef _WIN32
  return "Windows";
#else
  return "Linux";
#endif
}

std::string os_version_from_release(std::string_view release) {
  // "6.1.0-18-amd64" -> 6, 1, 0. Stops at the first piece that is not a number.
  unsigned long parts[3] = {0, 0, 0};
  size_t pos = 0;
  for (int i = 0; i < 3 && pos < release.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(release[pos]))) break;
    unsigned long v = 0;
    while (pos < release.size() && std::isdigit(static_cast<unsigned char>(release[pos]))) {
      v = v * 10 + static_cast<unsigned long>(release[pos] - '0');
      // Clamping after each digit keeps the next multiplication by ten within a 64-bit unsigned
      // long, however long the run of digits is.
      if (v > 0xFFFFFFFFul) v = 0xFFFFFFFFul;
      ++pos;
    }
    parts[i] = v;
    if (pos < release.size() && release[pos] == '.') {
      ++pos;
    } else {
      // Whatever follows a number other than a dot ends the version: "5.15-rc1" gives 5 and 15,
      // and the third part stays 0.
      break;
    }
  }
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

std::string os_version() {
  utsname u{};
  if (uname(&u) != 0) return os_version_from_release("");
  return os_version_from_release(u.release);
}

std::string device_model_from_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The kernel ends the value with one line feed; firmware often pads with blanks.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\0' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string device_model() { return device_model_from_file("/sys/class/dmi/id/product_name"); }

}  // namespace zorv_platform::sysinfo
