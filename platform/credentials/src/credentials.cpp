#include "zorv_platform/credentials.h"

#include <libsecret/secret.h>
#include <pthread.h>

#include <condition_variable>
#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <thread>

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

struct SecretValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

std::unique_ptr<GHashTable, HashTableUnref> lookup_attributes(const std::string& target) {
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("target"), const_cast<char*>(target.c_str()));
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

template <class T>
using Result = std::expected<T, Error>;

Error unanswered(std::chrono::milliseconds limit) {
  auto within = limit.count() % 1000 == 0 ? fmt::format("{} s", limit.count() / 1000) : fmt::format("{} ms", limit.count());
  return {ErrorKind::NoStorageAccess,
          fmt::format("Couldn't access platform secure storage: the secret service did not answer within {}", within)};
}

// One call of the service, shared by the thread that makes it and the caller that waits for it.
template <class T>
struct Outstanding {
  std::mutex mu;
  std::condition_variable done;
  std::optional<Result<T>> result;  // guarded by mu
  bool abandoned = false;           // guarded by mu: the caller waits no longer
  GCancellable* cancellable = g_cancellable_new();
  ~Outstanding() { g_object_unref(cancellable); }
};

// Runs `work` on a thread of its own and waits at most `limit` for its result. Past the limit
// the work is cancelled (libsecret dismisses a pending prompt then) and left to end by itself:
// it owns everything it uses, and a result that comes too late goes to `discard`.
template <class T, class Work>
Result<T> within_limit(std::chrono::milliseconds limit, Work work, void (*discard)(Result<T>&) = nullptr) {
  auto call = std::make_shared<Outstanding<T>>();
  std::thread([call, work = std::move(work), discard]() mutable {
    ::pthread_setname_np(::pthread_self(), "zorv-secrets");
    auto result = work(call->cancellable);
    std::lock_guard lock(call->mu);
    if (call->abandoned) {
      if (discard) discard(result);
      return;
    }
    call->result = std::move(result);
    call->done.notify_one();
  }).detach();
  std::unique_lock lock(call->mu);
  if (call->done.wait_for(lock, limit, [&] { return call->result.has_value(); })) return std::move(*call->result);
  call->abandoned = true;
  lock.unlock();
  g_cancellable_cancel(call->cancellable);
  return std::unexpected(unanswered(limit));
}

using ReadResult = Result<std::optional<std::vector<std::uint8_t>>>;

void wipe_late_read(ReadResult& read) {
  if (read && *read) wipe(**read);
}

}  // namespace

Entry make_entry(std::string_view service, std::string_view user) {
  return {.service = std::string(service),
          .user = std::string(user),
          .target = fmt::format("{}.{}", user, service),
          .comment = "zorv credential store client 1"};
}

ReadResult read_secret(const Entry& entry, std::chrono::milliseconds limit) {
  auto work = [target = entry.target](GCancellable* cancellable) -> ReadResult {
    GError* raw = nullptr;
    auto attributes = lookup_attributes(target);
    SecretValue* value = secret_service_lookup_sync(nullptr, schema(), attributes.get(), cancellable, &raw);
    ErrorPtr error(raw);
    if (error) return std::unexpected(store_error(error.get()));
    if (!value) return std::optional<std::vector<std::uint8_t>>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::vector<std::uint8_t> secret(bytes, bytes + length);
    secret_value_unref(value);  // libsecret keeps secrets in memory it clears on release
    return std::optional(std::move(secret));
  };
  return within_limit<std::optional<std::vector<std::uint8_t>>>(limit, std::move(work), wipe_late_read);
}

std::expected<void, Error> write_secret(const Entry& entry, std::span<const std::uint8_t> secret,
                                        std::chrono::milliseconds limit) {
  if (secret.size() > kLargestSecret)
    return std::unexpected(Error{ErrorKind::TooLong, fmt::format("Attribute 'secret' is longer than platform limit of "
                                                                 "{} chars",
                                                                 kLargestSecret)});
  // The value holds its own copy of the bytes (in memory it clears on release): the caller's
  // buffer may go as soon as this returns.
  std::unique_ptr<SecretValue, SecretValueUnref> value(secret_value_new(
      reinterpret_cast<const gchar*>(secret.data()), static_cast<gssize>(secret.size()), "application/octet-stream"));
  auto work = [entry, value = std::move(value)](GCancellable* cancellable) -> Result<void> {
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    std::unique_ptr<GHashTable, HashTableUnref> hold(attributes);
    g_hash_table_insert(attributes, const_cast<char*>("target"), const_cast<char*>(entry.target.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(entry.service.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("user"), const_cast<char*>(entry.user.c_str()));
    GError* raw = nullptr;
    // Storing under the same attributes replaces the item that has them.
    gboolean stored = secret_service_store_sync(nullptr, schema(), attributes, SECRET_COLLECTION_DEFAULT,
                                                entry.target.c_str(), value.get(), cancellable, &raw);
    ErrorPtr error(raw);
    if (error) return std::unexpected(store_error(error.get()));
    if (!stored) return std::unexpected(Error{ErrorKind::PlatformFailure, "Platform secure storage failure: not stored"});
    return {};
  };
  return within_limit<void>(limit, std::move(work));
}

std::expected<bool, Error> delete_secret(const Entry& entry, std::chrono::milliseconds limit) {
  auto work = [target = entry.target](GCancellable* cancellable) -> Result<bool> {
    GError* raw = nullptr;
    auto attributes = lookup_attributes(target);
    gboolean removed = secret_service_clear_sync(nullptr, schema(), attributes.get(), cancellable, &raw);
    ErrorPtr error(raw);
    if (error) return std::unexpected(store_error(error.get()));
    return removed != FALSE;
  };
  return within_limit<bool>(limit, std::move(work));
}

void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
}

void wipe(std::string& text) {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
}

}  // namespace zorv_platform::credentials
