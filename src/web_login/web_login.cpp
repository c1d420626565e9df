/*
 * Reads the web_login command's argument, starts the login window and turns its outcome into the
 * command's reply. parse_web_login checks the JSON field by field and stops at the first error;
 * the body set by register_commands then checks the address and posts the window's work to the
 * main thread. hand_back_payload serves the other end of a login, turning the fragment of the
 * page's closing navigation into text for the window.
 */
#include "web_login/web_login.h"

#include <QMetaObject>
#include <QUrl>

#include "media/head_parser.h"
#include "web_login/login_window.h"
#include "zorv_desktop/args.h"

namespace zorv_lib::web_login {
namespace {

using commands::Json;
constexpr std::string_view kCommand = "web_login";

std::string arg_error(std::string_view reason) { return zorv_desktop::invalid_arg_error(kCommand, "login", reason); }

// Without a fallback a missing key is an error, and so is null for the types read here, because
// get throws on it. With a fallback, a missing key and null both give the fallback, but a value of
// another type is still an error.
template <typename T>
std::expected<T, std::string> field(const Json& object, const char* key, std::optional<T> fallback = std::nullopt) {
  auto it = object.find(key);
  if (it == object.end() || (fallback && it->is_null())) {
    if (fallback) return *fallback;
    return std::unexpected(arg_error(std::string("missing field `") + key + "`"));
  }
  try {
    return it->get<T>();
  } catch (const Json::exception&) {
    return std::unexpected(arg_error(std::string("invalid type of field `") + key + "`"));
  }
}

std::expected<std::optional<std::string>, std::string> optional_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected(arg_error(std::string("invalid type of field `") + key + "`"));
  return std::optional(it->get<std::string>());
}

// Returns the error from the enclosing function, or declares var with the value moved out. It
// expands to several statements, so it cannot be the body of an if without braces, and var must be
// a new name in its scope.
#define ZORV_TRY(var, expr)                                  \
  auto var##_result = (expr);                                \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)

std::expected<InitialCookie, std::string> parse_initial(const Json& j) {
  if (!j.is_object()) return std::unexpected(arg_error("invalid type of an initial cookie"));
  ZORV_TRY(name, field<std::string>(j, "name"));
  ZORV_TRY(value, field<std::string>(j, "value"));
  ZORV_TRY(domain, field<std::string>(j, "domain"));
  ZORV_TRY(path, optional_text(j, "path"));
  ZORV_TRY(secure, field<bool>(j, "secure", false));
  ZORV_TRY(http_only, field<bool>(j, "http_only", false));
  return InitialCookie{name, value, domain, path.value_or("/"), secure, http_only};
}

std::expected<WantedCookie, std::string> parse_wanted(const Json& j) {
  if (!j.is_object()) return std::unexpected(arg_error("invalid type of a wanted cookie"));
  ZORV_TRY(id, field<std::string>(j, "id"));
  ZORV_TRY(name, field<std::string>(j, "name"));
  ZORV_TRY(domain, optional_text(j, "domain"));
  return WantedCookie{id, name, domain};
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::expected<WebLogin, std::string> parse_web_login(const Json& login) {
  if (!login.is_object()) return std::unexpected(arg_error("expected an object"));
  WebLogin parsed;
  ZORV_TRY(url, field<std::string>(login, "url"));
  ZORV_TRY(title, field<std::string>(login, "title"));
  ZORV_TRY(script, field<std::string>(login, "script"));
  ZORV_TRY(hidden, field<bool>(login, "hidden", false));
  ZORV_TRY(user_agent, optional_text(login, "userAgent"));
  parsed = {url, title, script, hidden, {}, {}, user_agent};
  // Either list may be missing or null and then stays empty; one bad item rejects the whole login.
  for (const char* key : {"initialCookies", "cookies"}) {
    auto it = login.find(key);
    if (it == login.end() || it->is_null()) continue;
    if (!it->is_array()) return std::unexpected(arg_error(std::string("invalid type of field `") + key + "`"));
    for (const auto& item : *it) {
      if (std::string_view(key) == "cookies") {
        ZORV_TRY(wanted, parse_wanted(item));
        parsed.cookies.push_back(std::move(wanted));
      } else {
        ZORV_TRY(initial, parse_initial(item));
        parsed.initial_cookies.push_back(std::move(initial));
      }
    }
  }
  return parsed;
}

// Decodes percent escapes: in "%7B%7D" the first gives 7 * 16 + 11 = 123, the opening brace, and
// the whole becomes "{}". Whether the text is JSON is not checked here; the window parses it later
// and takes anything but an object as an empty one.
std::string hand_back_payload(std::optional<std::string_view> fragment) {
  if (!fragment) return "{}";
  std::string out;
  for (std::size_t i = 0; i < fragment->size(); ++i) {
    char c = (*fragment)[i];
    if (c == '%' && i + 2 < fragment->size()) {
      int hi = hex((*fragment)[i + 1]), lo = hex((*fragment)[i + 2]);
      if (hi < 0 || lo < 0) return "{}";
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  // Checked on the decoded bytes, since one character can span several escapes, as in "%C3%A9".
  if (!media::is_valid_utf8(out)) return "{}";
  return out;
}

void register_commands(commands::Dispatcher& dispatcher, PostToMain post) {
  dispatcher.set_body(commands::Command::web_login, [post](commands::Call& call) {
    auto login = parse_web_login(call.args["login"]);
    if (!login) return call.responder.reject(login.error());
    QUrl url(QString::fromStdString(login->url), QUrl::StrictMode);
    if (login->url.empty() || !url.isValid() || url.scheme().isEmpty()) return call.responder.reject("no address to load");
    if (url.scheme() != "https") return call.responder.reject("only an https address can be loaded");
    post([login = std::move(*login), url, responder = call.responder]() mutable {
      // Ending the earlier login answers its command with null before the new window takes its
      // place as the current one.
      if (auto* earlier = LoginWindow::current()) earlier->end_without_result();
      // Nothing here keeps the window: it deletes itself once it finishes or is closed. begin may
      // already finish it on a bad cookie, so the pointer is not used afterwards.
      auto* window = new LoginWindow(std::move(login), url, [responder](auto outcome) {
        if (!outcome) return responder.reject(outcome.error());
        if (!*outcome) return responder.resolve(nullptr);
        responder.resolve(std::move(**outcome));
      });
      window->begin();
    });
  });
}

}  // namespace zorv_lib::web_login
