#include "zorv_platform/credentials.h"

#include <libsecret/secret.h>

#include <cstring>
#include <fmt/format.h>
#include <memory>

namespace zorv_platform::credentials {
namespace {

// Entries are found by their target name alone, as generic credentials are; service and
// user ride along so that a keyring browser shows what they are.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "app.zorv.client.GenericCredential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};

std::unique_ptr<GHashTable, HashTableUnref> lookup_attributes(const Entry& entry) {
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("target"), const_cast<char*>(entry.target.c_str()));
  return std::unique_ptr<GHashTable, HashTableUnref>(attributes);
}

// Errors of reaching the store at all (no bus, no service, nothing to unlock with) are told
// apart from errors the store answers, as the page handles them differently.
Error store_error(GError* error) {
  bool no_access = error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR ||
                   (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED);
  std::string cause = error->message ? error->message : "unknown error";
  if (no_access) return {ErrorKind::NoStorageAccess, "Couldn't access platform secure storage: " + cause};
  return {ErrorKind::PlatformFailure, "Platform secure storage failure: " + cause};
}

}  // namespace

Entry make_entry(std::string_view service, std::string_view user) {
  return {.service = std::string(service),
          .user = std::string(user),
          .target = fmt::format("{}.{}", user, service),
          .comment = "zorv credential store client 1"};
}

std::expected<std::optional<std::vector<std::uint8_t>>, Error> read_secret(const Entry& entry) {
  GError* raw = nullptr;
  auto attributes = lookup_attributes(entry);
  SecretValue* value = secret_service_lookup_sync(nullptr, schema(), attributes.get(), nullptr, &raw);
  ErrorPtr error(raw);
  if (error) return std::unexpected(store_error(error.get()));
  if (!value) return std::optional<std::vector<std::uint8_t>>();
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::vector<std::uint8_t> secret(bytes, bytes + length);
  secret_value_unref(value);  // libsecret keeps secrets in memory it clears on release
  return std::optional(std::move(secret));
}

std::expected<void, Error> write_secret(const Entry& entry, std::span<const std::uint8_t> secret) {
  if (secret.size() > kLargestSecret)
    return std::unexpected(Error{ErrorKind::TooLong, fmt::format("Attribute 'secret' is longer than platform limit of "
                                                                 "{} chars",
                                                                 kLargestSecret)});
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  std::unique_ptr<GHashTable, HashTableUnref> hold(attributes);
  g_hash_table_insert(attributes, const_cast<char*>("target"), const_cast<char*>(entry.target.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(entry.service.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("user"), const_cast<char*>(entry.user.c_str()));
  SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                        static_cast<gssize>(secret.size()), "application/octet-stream");
  GError* raw = nullptr;
  // Storing under the same attributes replaces the item that has them.
  gboolean stored = secret_service_store_sync(nullptr, schema(), attributes, SECRET_COLLECTION_DEFAULT,
                                              entry.target.c_str(), value, nullptr, &raw);
  secret_value_unref(value);
  ErrorPtr error(raw);
  if (error) return std::unexpected(store_error(error.get()));
  if (!stored) return std::unexpected(Error{ErrorKind::PlatformFailure, "Platform secure storage failure: not stored"});
  return {};
}

std::expected<bool, Error> delete_secret(const Entry& entry) {
  GError* raw = nullptr;
  auto attributes = lookup_attributes(entry);
  gboolean removed = secret_service_clear_sync(nullptr, schema(), attributes.get(), nullptr, &raw);
  ErrorPtr error(raw);
  if (error) return std::unexpected(store_error(error.get()));
  return removed != FALSE;
}

void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
}

void wipe(std::string& text) {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
}

}  // namespace zorv_platform::credentials
