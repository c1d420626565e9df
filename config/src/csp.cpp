/*
 * Holds a Content-Security-Policy as an ordered list of directives and turns it into the header
 * for one page. For each page the policy is copied, nonce placeholders in the text become random
 * numbers, and the matching nonce and hash sources are added to the copy before it is rendered.
 * The shared policy is never changed. A source list is either one space-separated string or a
 * vector of strings, and the helpers handle both forms.
 */
#include "zorv_lib/config/csp.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <tuple>
#include <cstdint>
#include <fmt/format.h>

#include "zorv_rt/check.h"

namespace zorv_lib::config {
namespace {

std::uint64_t random_u64() {
  std::uint64_t value = 0;
  auto* out = reinterpret_cast<unsigned char*>(&value);
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from the bytes already filled. Any other error stops the program instead of yielding
  // a predictable nonce.
  while (got < sizeof value) {
    const auto n = getrandom(out + got, sizeof value - got, 0);
    if (n < 0) {
      ZORV_CHECK(errno == EINTR, "the system random source failed");
      continue;
    }
    got += static_cast<std::size_t>(n);
  }
  return value;
}

// Replaces every placeholder by a fresh number and returns the nonce sources made.
std::vector<std::string> fill_nonces(std::string& text, std::string_view placeholder) {
  std::vector<std::string> sources;
  std::size_t at = 0;
  while ((at = text.find(placeholder, at)) != std::string::npos) {
    const auto nonce = std::to_string(random_u64());
    text.replace(at, placeholder.size(), nonce);
    // The search resumes behind the inserted number. Each placeholder gets a number of its own, so
    // two script tags yield two nonce sources.
    at += nonce.size();
    sources.push_back(fmt::format("'nonce-{}'", nonce));
  }
  return sources;
}

// Compares whole sources, not substrings: in "'self' blob:" it finds "blob:" but not "blob".
bool has_source(const SourceList& list, std::string_view source) {
  if (const auto* text = std::get_if<std::string>(&list)) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      const auto sp = rest.find(' ');
      if (rest.substr(0, sp) == source) return true;
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
    return false;
  }
  const auto& v = std::get<std::vector<std::string>>(list);
  return std::find(v.begin(), v.end(), source) != v.end();
}

void prepend(SourceList& list, std::string_view source) {
  if (auto* text = std::get_if<std::string>(&list)) {
    *text = text->empty() ? std::string(source) : fmt::format("{} {}", source, *text);
  } else {
    auto& v = std::get<std::vector<std::string>>(list);
    v.insert(v.begin(), std::string(source));
  }
}

// The string form gets its space unconditionally, which relies on the list not being empty;
// add_sources ensures that by putting 'self' in first.
void append(SourceList& list, std::string_view source) {
  if (auto* text = std::get_if<std::string>(&list)) {
    text->push_back(' ');
    text->append(source);
  } else {
    std::get<std::vector<std::string>>(list).emplace_back(source);
  }
}

void add_sources(ContentSecurityPolicy& policy, std::string_view directive, const std::vector<std::string>& nonces,
                 const std::vector<std::string_view>& hashes) {
  // With nothing to add the directive stays as it was, or absent. This matters for
  // 'unsafe-inline', which browsers ignore once the list holds a nonce or a hash.
  if (nonces.empty() && hashes.empty()) return;
  SourceList* list = policy.find(directive);
  if (!list) {
    // A directive that is present replaces the default-src fallback, so a new one also receives
    // 'self' below to keep the application's own files loadable.
    policy.insert(std::string(directive), std::vector<std::string>{});
    // Looked up again because insert returns nothing and may move the directives in memory, which
    // makes earlier pointers invalid.
    list = policy.find(directive);
  }
  if (!has_source(*list, "'self'")) prepend(*list, "'self'");
  for (const auto& n : nonces) append(*list, n);
  for (auto h : hashes) append(*list, h);
}

}  // namespace

const SourceList* ContentSecurityPolicy::find(std::string_view name) const {
  for (const auto& [n, s] : directives)
    if (n == name) return &s;
  return nullptr;
}

SourceList* ContentSecurityPolicy::find(std::string_view name) {
  for (auto& [n, s] : directives)
    if (n == name) return &s;
  return nullptr;
}

// A name occurs once: a second insert replaces the sources and keeps the directive's position in
// the header.
void ContentSecurityPolicy::insert(std::string name, SourceList sources) {
  if (auto* existing = find(name)) {
    *existing = std::move(sources);
    return;
  }
  directives.emplace_back(std::move(name), std::move(sources));
}

ContentSecurityPolicy default_policy() {
  ContentSecurityPolicy p;
  p.insert("base-uri", std::string("'none'"));
  p.insert("connect-src", std::string("'self' ipc: http://ipc.localhost zorv-sync: blob: https: wss: http: ws:"));
  p.insert("default-src", std::string("'self'"));
  p.insert("font-src", std::string("'self' data:"));
  p.insert("form-action", std::string("'self'"));
  p.insert("frame-src", std::string("'self'"));
  p.insert("img-src", std::string("'self' blob: data: https: http:"));
  p.insert("media-src", std::string("'self' blob: https: http:"));
  p.insert("object-src", std::string("'none'"));
  p.insert("script-src", std::string("'self' 'wasm-unsafe-eval'"));
  p.insert("style-src", std::string("'self' 'unsafe-inline'"));
  p.insert("worker-src", std::string("'self' blob:"));
  return p;
}

std::string render_policy(const ContentSecurityPolicy& policy) {
  std::string out;
  // Directives come out in insertion order. A text of "'self'  blob:" with two spaces gives an
  // empty piece between them, which is skipped, so the output has one space.
  for (const auto& [name, sources] : policy.directives) {
    if (!out.empty()) out += "; ";
    out += name;
    out += ' ';
    if (const auto* text = std::get_if<std::string>(&sources)) {
      // Sources split at each space and joined with single spaces.
      bool first = true;
      std::string_view rest = *text;
      while (true) {
        const auto sp = rest.find(' ');
        const auto source = rest.substr(0, sp);
        if (!source.empty()) {
          if (!first) out += ' ';
          out += source;
          first = false;
        }
        if (sp == std::string_view::npos) break;
        rest.remove_prefix(sp + 1);
      }
    } else {
      const auto& v = std::get<std::vector<std::string>>(sources);
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ' ';
        out += v[i];
      }
    }
  }
  return out;
}

PagePolicy policy_for_page(const ContentSecurityPolicy& policy, std::span<const std::string> untouched,
                           std::string_view page_text, std::span<const CspHash> hashes) {
  PagePolicy out{std::string(page_text), {}};
  ContentSecurityPolicy copy = policy;
  auto untouched_has = [&](std::string_view d) {
    return std::find(untouched.begin(), untouched.end(), d) != untouched.end();
  };
  for (const auto& [directive, kind, placeholder] :
       {std::tuple{std::string_view("script-src"), CspHashKind::Script, kScriptNoncePlaceholder},
        std::tuple{std::string_view("style-src"), CspHashKind::Style, kStyleNoncePlaceholder}}) {
    // An untouched directive is skipped before its placeholders are filled, so the page text keeps
    // them and the policy keeps its sources exactly as configured.
    if (untouched_has(directive)) continue;
    const auto nonces = fill_nonces(out.page_text, placeholder);
    std::vector<std::string_view> sources;
    for (const auto& h : hashes)
      if (h.kind == kind) sources.push_back(h.source);
    // With "'self' 'wasm-unsafe-eval'" and the nonce 42, script-src becomes "'self'
    // 'wasm-unsafe-eval' 'nonce-42'".
    add_sources(copy, directive, nonces, sources);
  }
  out.header = render_policy(copy);
  return out;
}

}  // namespace zorv_lib::config
