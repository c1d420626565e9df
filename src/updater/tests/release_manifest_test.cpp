// The release manifest: what the updater takes from it and the texts it refuses it with.
#include "updater/release_manifest.h"

#include <gtest/gtest.h>

#include "zorv_lib/config/plugin_settings.h"

namespace zorv_lib::updater {
namespace {

namespace text = config::updater_text;

// `body` with THIS standing for this build's platform key.
std::string for_this_platform(std::string body) {
  // The next search starts at the key just inserted, so the loop ends only because the key does
  // not contain THIS itself.
  for (auto at = body.find("THIS"); at != std::string::npos; at = body.find("THIS", at)) body.replace(at, 4, update_platform_key());
  return body;
}

// The processor the compiler builds for, where it is one the updater has a word for.
constexpr std::string_view compiled_for() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__arm__)
  return "armv7";
#elif defined(__i386__)
  return "i686";
#else
  // An empty word means there is nothing to compare with, and the platform test then leaves the
  // comparison out.
  return "";
#endif
}

// Holds the processor name given by the build system against the compiler's own macros, so that a
// build labelled with the wrong processor fails here instead of asking for another one's package.
TEST(ReleaseManifest, ThePlatformIsTheOneTheProgramIsBuiltFor) {
  if (!compiled_for().empty()) {
    EXPECT_EQ(update_arch(), compiled_for());
  }
  EXPECT_FALSE(update_arch().empty());
  EXPECT_EQ(update_platform_key(), "linux-" + std::string(update_arch()));
  // A manifest that has only another processor's package offers nothing to this one.
  const std::string other = update_arch() == "aarch64" ? "linux-x86_64" : "linux-aarch64";
  // The manifest is in order except for its platform, so the refusal comes from the lookup of this
  // build's key.
  auto release = read_release(R"({"version": "0.8.0", "platforms": {")" + other + R"(": {"url": "https://u/z", "signature": "s"}}})");
  ASSERT_FALSE(release);
  EXPECT_EQ(release.error(), text::kBadRelease);
}

TEST(ReleaseManifest, ReadsVersionNotesDateAndThisPlatformsPackage) {
  // Another platform's entry stands first, which shows that the package is chosen by its key and
  // not by its position. The version has a leading "v" that must be gone from the result.
  const std::string body = for_this_platform(R"({"version": "v0.7.18", "notes": "Faster calls", "pub_date": "2026-12-18T12:00:00Z",
    "platforms": {"windows-x86_64": {"url": "https://u.example/z.msi", "signature": "d2lu"},
                  "THIS": {"url": "https://u.example/z.tar.gz", "signature": "bGludXg="}}})");
  auto release = read_release(body);
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->version, "0.7.18");
  EXPECT_EQ(release->semver.patch, 18u);
  EXPECT_EQ(release->notes, "Faster calls");
  EXPECT_EQ(release->pub_date, "2026-12-18T12:00:00Z");
  EXPECT_EQ(release->url, "https://u.example/z.tar.gz");
  EXPECT_EQ(release->signature, "bGludXg=");
  // The body contains line breaks and indentation, so this holds only if the text is kept as
  // fetched.
  EXPECT_EQ(release->raw_json, body);
}

// Runs through the refusals of read_release in the order in which it checks: root, version,
// platforms, this platform's entry, address, signature.
TEST(ReleaseManifest, RefusesWithTheUpdatersTexts) {
  struct Case {
    std::string body;
    std::string_view text;
  };
  // Each later body gets past the checks before its own: "soon" is a string and so reaches the
  // version parser, and the entry without "url" is found under the right key. Only the last two,
  // with the signature missing or empty, give kNoSignature.
  const Case cases[] = {
      {"", text::kBadRelease},
      {"<html>Not found</html>", text::kBadRelease},
      {"[]", text::kBadRelease},
      {R"({"platforms": {"THIS": {"url": "https://u/z", "signature": "s"}}})", text::kBadRelease},
      {R"({"version": "soon", "platforms": {"THIS": {"url": "https://u/z", "signature": "s"}}})", text::kBadRelease},
      {R"({"version": "0.8.0"})", text::kBadRelease},
      {R"({"version": "0.8.0", "platforms": {"darwin-aarch64": {"url": "https://u/z", "signature": "s"}}})", text::kBadRelease},
      {R"({"version": "0.8.0", "platforms": {"THIS": {"signature": "s"}}})", text::kBadRelease},
      {R"({"version": "0.8.0", "platforms": {"THIS": {"url": "https://u/z"}}})", text::kNoSignature},
      {R"({"version": "0.8.0", "platforms": {"THIS": {"url": "https://u/z", "signature": ""}}})", text::kNoSignature},
  };
  for (const auto& c : cases) {
    std::string why;
    auto release = read_release(for_this_platform(c.body), &why);
    ASSERT_FALSE(release) << c.body;
    EXPECT_EQ(release.error(), c.text) << c.body;
    // The error text is shared by several cases, so the detail is what tells them apart in the
    // log; it must be there each time.
    EXPECT_FALSE(why.empty()) << c.body;
  }
}

TEST(ReleaseManifest, EndpointPlaceholdersAreFilledIn) {
  // The version comes from the argument, the other three values from the build. "archive" is
  // kBundleType.
  EXPECT_EQ(fill_endpoint("https://u.example/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}/latest.json", "0.7.17"),
            "https://u.example/linux/" + std::string(update_arch()) + "/archive/0.7.17/latest.json");
  // An endpoint without placeholders comes back unchanged.
  EXPECT_EQ(fill_endpoint("https://u.example/latest.json", "0.7.17"), "https://u.example/latest.json");
}

}  // namespace
}  // namespace zorv_lib::updater
