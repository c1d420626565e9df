// Sign-ins that must run on another site's own page (a captcha, a bridged network's login):
// the page opens in its own window "web-login" with its own profile, runs the caller's script,
// and hands a result back by navigating to a fixed address under ".invalid".
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/commands.h"

namespace zorv_lib::web_login {

// The hand-back host, the same in the web application's login scripts.
inline constexpr std::string_view kHandBackHost = "zorv-web-login.invalid";
inline constexpr std::string_view kWindowLabel = "web-login";

struct InitialCookie {
  std::string name, value, domain;
  std::string path = "/";
  bool secure = false;
  bool http_only = false;
};

struct WantedCookie {
  std::string id, name;
  std::optional<std::string> domain;
};

struct WebLogin {
  std::string url, title, script;
  bool hidden = false;
  std::vector<InitialCookie> initial_cookies;
  std::vector<WantedCookie> cookies;
  std::optional<std::string> user_agent;
};

// The command's argument; the framework's argument error for a missing key or a wrong type.
std::expected<WebLogin, std::string> parse_web_login(const commands::Json& login);

// The payload of a hand-back address's fragment: percent-decoded, "{}" when it is missing,
// malformed or not UTF-8.
std::string hand_back_payload(std::optional<std::string_view> fragment);

// Runs `task` on the main thread (the windows live there).
using PostToMain = std::function<void(std::function<void()>)>;

// The body of web_login.
void register_commands(commands::Dispatcher& dispatcher, PostToMain post);

}  // namespace zorv_lib::web_login
