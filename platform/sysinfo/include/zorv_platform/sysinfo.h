#pragma once
// Operating-system and device facts announced to servers. Each call reads them anew;
// nothing here fails: what cannot be read is an empty text.
#include <string>
#include <string_view>

namespace zorv_platform::sysinfo {

// The operating system's name as announced to servers.
std::string os_name();

// "major.minor.build" of the running operating system (here: the kernel release's three
// leading numbers, missing ones as 0).
std::string os_version();

// The machine's product name (the firmware's SystemProductName), or empty when unknown.
std::string device_model();

// The pieces above, split out so tests can feed them.
std::string os_version_from_release(std::string_view release);
std::string device_model_from_file(const std::string& path);

}  // namespace zorv_platform::sysinfo
