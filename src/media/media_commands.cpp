/*
 * Ties the set_media_auth command and the local server's media route to one process-wide service,
 * so the credentials the command stores are the ones media requests wait for and use.
 */
#include "media/media_commands.h"

namespace zorv_lib::media {

MediaProxyService& media_proxy_service() {
  static MediaProxyService service;
  return service;
}

MediaProxy media_route() {
  return [](std::string_view target, const std::vector<std::string>& header_lines) {
    return media_proxy_service().answer(target, header_lines);
  };
}

void register_commands(commands::Dispatcher& dispatcher) {
  dispatcher.set_body(commands::Command::set_media_auth, [](commands::Call& call) {
    // A value that is not a string counts as absent, and one absent value is enough to empty the
    // slot.
    auto text = [&](const char* key) -> std::optional<std::string> {
      const auto& value = call.args[key];
      return value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt;
    };
    media_proxy_service().set_auth(text("homeserver"), text("token"));
    call.responder.resolve(nullptr);
  });
}

}  // namespace zorv_lib::media
