/*
 * Reads, writes and deletes one secret per user ID in the system's credential store, and offers
 * this to the page as three commands. Each command runs its blocking store call on a detached
 * thread, which also answers the page. Errors travel as plain text, and those with a certain
 * prefix are also passed to a callback. Buffers that held a secret are wiped once they have
 * served.
 */
#include "secrets/session_secrets.h"

#include <thread>

#include "media/head_parser.h"

namespace zorv_lib::secrets {
namespace {

namespace store = zorv_platform::credentials;

std::expected<store::Entry, std::string> secret_entry(std::string_view service, std::string_view user_id) {
  // The limit counts bytes, not characters: 512 pass, 513 do not. An ID refused here does not
  // reach the store.
  if (user_id.empty() || user_id.size() > kLargestUserId) return std::unexpected(std::string("Not a user ID"));
  return store::make_entry(service, user_id);
}

// The call goes with the thread, which answers it; nothing waits for that thread to end.
void on_own_thread(commands::Call& call, std::function<void(commands::Call&)> body) {
  // The call is moved into the thread, so the caller must not use or answer it afterwards. The
  // lambda is mutable because the body takes the call by non-const reference.
  std::thread([call = std::move(call), body = std::move(body)]() mutable { body(call); }).detach();
}

}  // namespace

std::expected<std::optional<std::string>, std::string> get_secret(std::string_view service, std::string_view user_id,
                                                                  std::chrono::milliseconds limit) {
  auto entry = secret_entry(service, user_id);
  if (!entry) return std::unexpected(entry.error());
  auto read = store::read_secret(*entry, limit);
  if (!read) return std::unexpected(read.error().text);
  // No entry is a success with an empty optional, kept apart from a failed read.
  if (!*read) return std::optional<std::string>();
  auto& bytes = **read;
  std::string text(bytes.begin(), bytes.end());
  // Wiped right after copying, so the later returns need not deal with this buffer.
  store::wipe(bytes);
  // The secret is handed on as text, so bytes that are not valid UTF-8 are refused, and the copy
  // is wiped first.
  if (!media::is_valid_utf8(text)) {
    store::wipe(text);
    return std::unexpected(std::string("The entry is not text"));
  }
  return std::optional(std::move(text));
}

std::expected<void, std::string> set_secret(std::string_view service, std::string_view user_id, std::string secret,
                                            std::chrono::milliseconds limit) {
  auto entry = secret_entry(service, user_id);
  if (!entry) return std::unexpected(entry.error());
  auto written = store::write_secret(
      *entry, std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()), limit);
  // Wiped before the result is looked at, so a failed write clears this copy too.
  store::wipe(secret);
  if (!written) return std::unexpected(written.error().text);
  return {};
}

std::expected<void, std::string> delete_secret(std::string_view service, std::string_view user_id,
                                               std::chrono::milliseconds limit) {
  auto entry = secret_entry(service, user_id);
  if (!entry) return std::unexpected(entry.error());
  auto deleted = store::delete_secret(*entry, limit);
  if (!deleted) return std::unexpected(deleted.error().text);
  return {};
}

void register_commands(commands::Dispatcher& dispatcher, std::string service, StoreUnavailable on_unavailable,
                       std::chrono::milliseconds limit) {
  // The store's error is recognised by its wording alone. If that text changes in the store, this
  // must change with it, or the callback falls silent.
  static constexpr std::string_view kNoAccess = "Couldn't access platform secure storage: ";
  // The callback may be empty. It is called on the command's own thread, so it must be able to run
  // there.
  auto report = [on_unavailable](const std::string& error) {
    if (on_unavailable && std::string_view(error).starts_with(kNoAccess)) on_unavailable(error);
  };
  auto get = [service, report, limit](commands::Call& call) {
    auto result = get_secret(service, call.args["userId"].get<std::string>(), limit);
    if (!result) {
      report(result.error());
      return call.responder.reject(result.error());
    }
    // Null tells the page there is no secret, while a stored empty one is answered as text.
    if (!*result) return call.responder.resolve(nullptr);
    call.responder.resolve(std::move(**result));
  };
  auto set = [service, report, limit](commands::Call& call) {
    // Taken by reference so that the secret is moved out of the arguments and not copied once
    // more.
    auto& secret = call.args["secret"].get_ref<std::string&>();
    auto result = set_secret(service, call.args["userId"].get<std::string>(), std::move(secret), limit);
    store::wipe(secret);
    // The raw request holds the secret a second time. It is wiped whether or not the write worked.
    if (auto it = call.request.args.find("secret"); it != call.request.args.end() && it->is_string())
      store::wipe(it->get_ref<std::string&>());
    if (!result) {
      report(result.error());
      return call.responder.reject(result.error());
    }
    call.responder.resolve(nullptr);
  };
  auto remove = [service, report, limit](commands::Call& call) {
    auto result = delete_secret(service, call.args["userId"].get<std::string>(), limit);
    if (!result) {
      report(result.error());
      return call.responder.reject(result.error());
    }
    call.responder.resolve(nullptr);
  };
  // Each call copies its body, with service name, callback and limit, into the new thread, so the
  // thread does not depend on the dispatcher's copy.
  dispatcher.set_body(commands::Command::session_secret_get, [get](commands::Call& call) { on_own_thread(call, get); });
  dispatcher.set_body(commands::Command::session_secret_set, [set](commands::Call& call) { on_own_thread(call, set); });
  dispatcher.set_body(commands::Command::session_secret_delete, [remove](commands::Call& call) { on_own_thread(call, remove); });
}

}  // namespace zorv_lib::secrets
