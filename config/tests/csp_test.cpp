// The content security policy of the pages.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "zorv_lib/config/context.h"

namespace zorv_lib::config {
namespace {

// Splits the header on "; " and each part at its first space into a name and its sources. A part
// without a space maps to itself, because npos + 1 wraps round to 0. A name that turns up twice
// fails the calling test here, since the map alone would silently keep the first one.
std::map<std::string, std::string> directives(const std::string& header) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto end = header.find("; ", start);
    const auto part = header.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const auto sp = part.find(' ');
    EXPECT_TRUE(out.emplace(part.substr(0, sp), part.substr(sp + 1)).second) << "twice: " << part;
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return out;
}

// Builds sources in the shape of a SHA-256 hash: 43 copies of `tag` and one digit make 44
// characters, the length of its base64 text. The digit is i % 10, so 75 hashes hold only ten
// distinct texts, and a policy that dropped duplicates would not match.
std::vector<std::string> fake_hashes(int n, char tag) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("'sha256-" + std::string(43, tag) + std::to_string(i % 10) + "'");
  return out;
}

// Keyed by name, so comparing with it ignores the order of the directives but not the order of the
// sources inside one.
const std::map<std::string, std::string> kConfigured = {
    {"base-uri", "'none'"},
    {"connect-src", "'self' ipc: http://ipc.localhost zorv-sync: blob: https: wss: http: ws:"},
    {"default-src", "'self'"},
    {"font-src", "'self' data:"},
    {"form-action", "'self'"},
    {"frame-src", "'self'"},
    {"img-src", "'self' blob: data: https: http:"},
    {"media-src", "'self' blob: https: http:"},
    {"object-src", "'none'"},
    {"script-src", "'self' 'wasm-unsafe-eval'"},
    {"style-src", "'self' 'unsafe-inline'"},
    {"worker-src", "'self' blob:"}};

TEST(Csp, RendersTheTwelveDirectives) {
  const auto header = render_policy(default_policy());
  EXPECT_EQ(directives(header), kConfigured);
  EXPECT_FALSE(header.ends_with(";"));
  EXPECT_FALSE(header.ends_with(" "));
}

// A context whose asset table gives 75 global hashes and 4 more for "/index.html".
AppContext context_with_hashes(const std::vector<std::string>& global, const std::vector<std::string>& index) {
  AssetTable assets;
  // Both the lambda and the views it returns refer to the caller's vectors, so these must outlive
  // the returned context. Passing a temporary would leave dangling views.
  assets.csp_hashes = [&](std::string_view page) {
    std::vector<std::string_view> out(global.begin(), global.end());
    if (page == "/index.html") out.insert(out.end(), index.begin(), index.end());
    return out;
  };
  auto sources = ContextSources::built_in();
  // Every variable reads as unset, so the result does not depend on the machine that runs the
  // tests.
  sources.env = [](std::string_view) { return std::optional<std::string>(); };
  auto ctx = try_generated_context(std::move(assets), sources);
  EXPECT_TRUE(ctx) << ctx.error();
  return std::move(*ctx);
}

TEST(Csp, PagesGetTheirScriptHashesAndNothingElseChanges) {
  const auto global = fake_hashes(75, 'A');
  const auto index = fake_hashes(4, 'B');
  const auto ctx = context_with_hashes(global, index);
  // "/index.html" must get the global hashes followed by its own four, "/call.html" the global
  // ones alone.
  for (const auto& [page, extra] : {std::pair{"/index.html", index}, std::pair{"/call.html", std::vector<std::string>{}}}) {
    const auto result = ctx.page_policy(page, "<html></html>");
    EXPECT_EQ(result.page_text, "<html></html>");
    auto got = directives(result.header);
    std::string script = "'self' 'wasm-unsafe-eval'";
    for (const auto& h : global) script += " " + h;
    for (const auto& h : extra) script += " " + h;
    EXPECT_EQ(got["script-src"], script) << page;
    // This directive was compared on its own above. Taking it out of both maps lets one comparison
    // cover the other eleven.
    got.erase("script-src");
    auto rest = kConfigured;
    rest.erase("script-src");
    EXPECT_EQ(got, rest) << page;  // style-src untouched, the rest as configured
  }
  // Serving does not change the configured policy.
  EXPECT_EQ(directives(render_policy(*ctx.config().app.security.policy)), kConfigured);
  // The page text has no nonce placeholder, so nothing random enters the header and two calls
  // agree.
  EXPECT_EQ(ctx.page_policy("/index.html", "x").header, ctx.page_policy("/index.html", "x").header);
}

TEST(Csp, NoncePlaceholdersBecomeFreshNoncesAheadOfTheHashes) {
  const std::string page = std::string("<script nonce=\"") + std::string(kScriptNoncePlaceholder) + "\"></script><script nonce=\"" +
                           std::string(kScriptNoncePlaceholder) + "\"></script><style nonce=\"" +
                           std::string(kStyleNoncePlaceholder) + "\"></style>";
  const std::vector<CspHash> hashes = {{CspHashKind::Script, "'sha256-abc'"}};
  // Names the directives that must stay as configured; their placeholders in the page are left
  // alone too.
  const std::vector<std::string> untouched = {"style-src"};
  const auto result = policy_for_page(default_policy(), untouched, page, hashes);
  // Only digits match, so the style attribute, which keeps its placeholder, is not counted: three
  // attributes give two nonces.
  const std::regex nonce_attr("nonce=\"([0-9]+)\"");
  std::vector<std::string> nonces;
  for (auto it = std::sregex_iterator(result.page_text.begin(), result.page_text.end(), nonce_attr);
       it != std::sregex_iterator(); ++it)
    nonces.push_back((*it)[1]);
  // Stops the test here on a wrong count, because the lines below index both entries.
  ASSERT_EQ(nonces.size(), 2u);
  EXPECT_NE(nonces[0], nonces[1]);
  // The style placeholder stays: "style-src" is untouched.
  EXPECT_NE(result.page_text.find(kStyleNoncePlaceholder), std::string::npos);
  // The order is fixed: configured sources, then the nonces in page order, then the hashes.
  EXPECT_EQ(directives(result.header)["script-src"],
            "'self' 'wasm-unsafe-eval' 'nonce-" + nonces[0] + "' 'nonce-" + nonces[1] + "' 'sha256-abc'");
  EXPECT_EQ(directives(result.header)["style-src"], "'self' 'unsafe-inline'");
}

TEST(Csp, AddsSelfAndTheDirectiveWhereMissingAndAppendsToLists) {
  // One directive is a single text and one a list, and "script-src" is absent, so one call covers
  // both forms and the missing case.
  ContentSecurityPolicy p;
  p.insert("default-src", std::string("'none'"));
  p.insert("style-src", std::vector<std::string>{"https:"});
  const std::vector<CspHash> hashes = {{CspHashKind::Script, "'sha256-s'"}, {CspHashKind::Style, "'sha256-t'"}};
  const auto result = policy_for_page(p, {}, "page", hashes);
  // "style-src" lacks 'self', so it is put in front and the hash goes last. "script-src" is
  // created at the end from 'self' and its hash, without taking over the 'none' of "default-src".
  EXPECT_EQ(result.header, "default-src 'none'; style-src 'self' https: 'sha256-t'; script-src 'self' 'sha256-s'");
  // Nothing to add: the directive stays as it is (absent here).
  EXPECT_EQ(policy_for_page(p, {}, "page", {}).header, "default-src 'none'; style-src https:");
}

}  // namespace
}  // namespace zorv_lib::config
