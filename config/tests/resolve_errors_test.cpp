// Data that cannot be resolved stops the build with a clear error.
#include <gtest/gtest.h>

#include "zorv_lib/config/context.h"

namespace zorv_lib::config {
namespace {

// Returns the error text, or an empty text if the context builds. An unexpected success therefore
// fails the search for the wanted words. The extra manifests are added after the built-in ones, so
// a reused name clashes with them.
std::string build_error(std::string_view capabilities, std::vector<std::string_view> extra_manifests = {}) {
  auto s = ContextSources::built_in();
  s.env = [](std::string_view) { return std::optional<std::string>(); };
  s.capabilities = capabilities;
  s.manifests.insert(s.manifests.end(), extra_manifests.begin(), extra_manifests.end());
  auto ctx = try_generated_context({}, s);
  return ctx ? std::string() : ctx.error();
}

// Makes a document with one capability. The texts are pasted in without escaping, so they must
// already be valid inside JSON quotes. `windows` is a raw JSON list, which lets a case pass "[]"
// or a broken pattern.
std::string capability(std::string_view remote, std::string_view permission, std::string_view windows = R"(["main"])") {
  return std::string(R"({"capabilities": [{"identifier": "t", "windows": )") + std::string(windows) +
         R"(, "remote": [")" + std::string(remote) + R"("], "permissions": [")" + std::string(permission) + R"("]}]})";
}

TEST(ResolveErrors, ClearMessages) {
  struct Case {
    std::string capabilities;
    std::vector<std::string_view> manifests;
    const char* contains;
  };
  // The rows break the address pattern, the permission, the window list, the JSON itself and then
  // the manifests. A permission without a prefix is looked up in "__app-acl__"; "nothing:default"
  // looks for a manifest called "nothing". "loop" lists its own default set, which has to be
  // reported instead of followed forever. In the last three rows the capability is valid and does
  // not use the added manifest, so manifests are checked even when nothing refers to them.
  const std::vector<Case> cases = {
      {capability("http://127.0.0.1:14520/api/*", "allow-call-connect"), {}, "unsupported URL pattern \"http://127.0.0.1:14520/api/*\""},
      {capability("https://*.example.com/*", "allow-call-connect"), {}, "unsupported URL pattern"},
      {capability("http://127.0.0.1:14520/*", "allow-no-such-command"), {}, "manifest \"__app-acl__\" has no permission \"allow-no-such-command\""},
      {capability("http://127.0.0.1:14520/*", "nothing:default"), {}, "unknown manifest \"nothing\""},
      {capability("http://127.0.0.1:14520/*", "allow-call-connect", R"(["main["])"), {}, "unclosed"},
      {capability("http://127.0.0.1:14520/*", "allow-call-connect", "[]"), {}, "names no window and no webview"},
      {"{not json", {}, "not valid JSON"},
      {capability("http://127.0.0.1:14520/*", "loop:default"),
       {R"({"manifests": [{"name": "loop", "default": ["loop:default"]}]})"}, "includes itself"},
      {capability("http://127.0.0.1:14520/*", "allow-call-connect"),
       {R"({"manifests": [{"name": "opener", "commands": ["x"]}]})"}, "manifest \"opener\" given twice"},
      {capability("http://127.0.0.1:14520/*", "allow-call-connect"),
       {R"({"manifests": [{"name": "broken", "default": ["allow-nothing"]}]})"}, "does not have"},
      {capability("http://127.0.0.1:14520/*", "allow-call-connect"),
       {R"({"manifests": [{"name": "typed", "commands": "x"}]})"}, "must be a list of texts"},
  };
  for (const auto& c : cases) {
    const auto error = build_error(c.capabilities, c.manifests);
    EXPECT_NE(error.find(c.contains), std::string::npos) << "wanted \"" << c.contains << "\", got \"" << error << "\"";
  }
}

}  // namespace
}  // namespace zorv_lib::config
