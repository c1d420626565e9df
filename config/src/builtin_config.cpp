/*
 * Turns the JSON settings document into checked publisher settings, then builds the program's
 * configuration from them and from fixed values. Reading comes first and does the validation;
 * make_builtin_config copies the settings over without checking them again. Failures come back as
 * error text.
 */
#include "builtin_config.h"

#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include "url_pattern.h"
#include "zorv_rt/env.h"

namespace zorv_lib::config {
namespace {

using nlohmann::json;

// `where` brings its own article, so a message reads: the settings need an updater "endpoint". The
// member is tested before it is read because indexing a const object with a missing key is
// undefined.
std::expected<std::string, std::string> text_member(const json& node, std::string_view key, std::string_view where) {
  if (!node.is_object() || !node.contains(key) || !node[std::string(key)].is_string())
    return std::unexpected(fmt::format("the settings need {} \"{}\"", where, key));
  return node[std::string(key)].get<std::string>();
}

// "com.example.app" passes; "example" and ".app" do not. The identifier names folders, and
// refusing slashes keeps it a single path component.
bool valid_identifier(std::string_view id) {
  if (id.empty() || id.find('.') == std::string_view::npos || id.front() == '.' || id.back() == '.') return false;
  for (char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
  return true;
}

}  // namespace

// The document must hold both updater members even when the environment replaces them. The
// endpoint and key checks run after the overrides, so they cover whichever value won.
std::expected<PublisherSettings, std::string> read_publisher_settings(std::string_view document, const EnvLookup& env) {
  json root = json::parse(document, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded() || !root.is_object()) return std::unexpected(std::string("the settings are not a JSON object"));
  PublisherSettings s;
  auto id = text_member(root, "identifier", "an");
  if (!id) return std::unexpected(id.error());
  if (!valid_identifier(*id))
    return std::unexpected(fmt::format("the application identifier \"{}\" is not a reverse-domain name", *id));
  s.identifier = std::move(*id);
  auto publisher = text_member(root, "publisher", "a");
  if (!publisher) return std::unexpected(publisher.error());
  s.publisher = std::move(*publisher);
  // A missing "updater" becomes null, which text_member then reports as an ordinary error.
  const json updater = root.value("updater", json());
  auto endpoint = text_member(updater, "endpoint", "an updater");
  if (!endpoint) return std::unexpected(endpoint.error());
  auto pubkey = text_member(updater, "pubkey", "an updater");
  if (!pubkey) return std::unexpected(pubkey.error());
  s.updater = {std::move(*endpoint), std::move(*pubkey)};

  const EnvLookup lookup = env ? env : EnvLookup([](std::string_view n) { return zorv_rt::env_var_once(n); });
  // A variable that is set but empty leaves the document's value in place.
  if (auto v = lookup(kUpdateEndpointVar); v && !v->empty()) s.updater.endpoint = *v;
  if (auto v = lookup(kUpdatePubkeyVar); v && !v->empty()) s.updater.pubkey = *v;

  const auto url = parse_url_parts(s.updater.endpoint);
  if (!url || url->scheme != "https")
    return std::unexpected(fmt::format("the update endpoint \"{}\" is not an https address", s.updater.endpoint));
  // Parsed only to check it; the settings keep the key as text.
  if (auto key = parse_update_key(s.updater.pubkey); !key) return std::unexpected(key.error());
  return s;
}

std::expected<BuiltInConfig, std::string> make_builtin_config(const PublisherSettings& settings,
                                                              std::string_view version) {
  BuiltInConfig c;
  c.product_name = "Zorv";
  c.version = std::string(version);
  c.identifier = settings.identifier;

  c.app.security.policy = default_policy();
  // Page responses leave the listed directive as written, with no nonces or hashes added to it.
  c.app.security.untouched_directives = {"style-src"};

  const auto dev = boost::urls::parse_absolute_uri("http://localhost:1420/");
  if (!dev) return std::unexpected(fmt::format("the development address does not parse: {}", dev.error().message()));
  // Gives scheme "http", host "localhost", port 1420 and path "/".
  c.build.dev_url = DevUrl{std::string(dev->scheme()), std::string(dev->host()),
                           static_cast<std::uint16_t>(dev->port_number()), std::string(dev->path())};
  c.build.frontend_dist = "../dist";

  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};

  c.plugins = make_plugin_settings(settings.updater);
  return c;
}

}  // namespace zorv_lib::config
