// The release manifest ("latest.json") the updater reads from its endpoint:
//
//   {"version": "0.7.18", "notes": "…", "pub_date": "2026-12-18T12:00:00Z",
//    "platforms": {"linux-<arch>": {"url": "https://…/zorv-0.7.18-linux-<arch>.tar.gz",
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

// What the endpoint's placeholders become. The processor is the one this program was built for
// (the build system names it, as it names it to the packaging script), so that a build for
// another processor never fetches this one's package.
inline constexpr std::string_view kTarget = "linux";
inline constexpr std::string_view kBundleType = "archive";
std::string_view update_arch();  // "x86_64", "aarch64", …
// The key of this build's package in "platforms": "<target>-<arch>".
std::string update_platform_key();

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
