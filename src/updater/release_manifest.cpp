/*
 * Turns a fetched manifest into the Release for this build's platform, and fills in the endpoint's
 * placeholders. read_release works from the outside in, from the root object through the version
 * to the entry under update_platform_key, and stops at the first thing it cannot use. A refusal
 * carries two texts: a fixed one from updater_text as the error, and the exact reason through the
 * caller's string.
 */
#include "updater/release_manifest.h"

#include <nlohmann/json.hpp>

#include "zorv_lib/config/plugin_settings.h"

namespace zorv_lib::updater {
namespace {

using nlohmann::json;

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a value that itself contains the placeholder
  // is not replaced again and the loop ends.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// A missing key and a value of another type, such as 7 or null, both give nullopt.
std::optional<std::string> text_of(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string_view update_arch() { return ZORV_UPDATE_ARCH; }

std::string update_platform_key() { return std::string(kTarget) + "-" + std::string(update_arch()); }

std::string fill_endpoint(std::string_view endpoint, std::string_view current_version) {
  std::string out(endpoint);
  replace_all(out, "{{current_version}}", current_version);
  replace_all(out, "{{target}}", kTarget);
  replace_all(out, "{{arch}}", update_arch());
  replace_all(out, "{{bundle_type}}", kBundleType);
  return out;
}

std::expected<Release, std::string> read_release(std::string_view body, std::string* why) {
  auto refuse = [why](std::string_view text, std::string detail) {
    if (why) *why = std::move(detail);
    return std::unexpected(std::string(text));
  };
  const auto bad = config::updater_text::kBadRelease;
  const json root = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded() || !root.is_object()) return refuse(bad, "the manifest is not a JSON object");
  Release release;
  auto version = text_of(root, "version");
  if (!version) return refuse(bad, "the manifest has no version");
  // "v0.7.18" is stored and parsed as "0.7.18"; only one leading letter is taken off.
  if (version->starts_with('v')) version->erase(0, 1);
  auto semver = config::parse_semver(*version);
  if (!semver) return refuse(bad, semver.error());
  release.version = std::move(*version);
  release.semver = std::move(*semver);
  // Notes and date may be absent or of the wrong type without the release being refused.
  release.notes = text_of(root, "notes");
  release.pub_date = text_of(root, "pub_date");
  const auto platforms = root.find("platforms");
  if (platforms == root.end() || !platforms->is_object()) return refuse(bad, "the manifest has no platforms");
  const auto key = update_platform_key();
  const auto entry = platforms->find(key);
  if (entry == platforms->end() || !entry->is_object()) return refuse(bad, "the manifest has no package for " + key);
  auto url = text_of(*entry, "url");
  if (!url) return refuse(bad, "the package has no address");
  auto signature = text_of(*entry, "signature");
  // An empty signature counts as none, and both give kNoSignature rather than kBadRelease.
  if (!signature || signature->empty()) return refuse(config::updater_text::kNoSignature, "the package has no signature");
  release.url = std::move(*url);
  release.signature = std::move(*signature);
  // Copied from the input, not written out again from the parsed JSON, so spacing and key order
  // stay as they came.
  release.raw_json = std::string(body);
  return release;
}

}  // namespace zorv_lib::updater
