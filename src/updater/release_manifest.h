// The release manifest ("latest.json") the updater reads from its endpoint:
//
//   {"version": "0.7.18", "notes": "…", "pub_date": "2026-12-18T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://…/zorv-0.7.18-linux-x86_64.tar.gz",
//                                   "signature": "<base64 of the package's .minisig file>"}}}
//
// the layout the desktop framework's updater is known for. Pure functions, any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zorv_lib/config/version.h"

namespace zorv_lib::updater {

// The platform key of this build in "platforms", and what the endpoint's placeholders become.
inline constexpr std::string_view kTarget = "linux";
inline constexpr std::string_view kArch = "x86_64";
inline constexpr std::string_view kBundleType = "archive";
inline constexpr std::string_view kPlatformKey = "linux-x86_64";

struct Release {
  std::string version;  // as the manifest writes it, a leading "v" removed
  config::SemVer semver;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // the package of this platform (https)
  std::string signature;  // base64 of its minisign signature file
  std::string raw_json;   // the manifest as fetched
};

// The endpoint with "{{current_version}}", "{{target}}", "{{arch}}" and "{{bundle_type}}" filled in.
std::string fill_endpoint(std::string_view endpoint, std::string_view current_version);

// Reads a fetched manifest. A manifest that is no JSON object, has no valid version or no
// package for this platform gives updater_text::kBadRelease; a package entry without a
// signature gives updater_text::kNoSignature. The detail for the log goes to `why`.
std::expected<Release, std::string> read_release(std::string_view body, std::string* why = nullptr);

}  // namespace zorv_lib::updater
