// The media proxy as the program runs it: one process-wide service and its command.
#pragma once

#include "lib/commands.h"
#include "media/media_proxy.h"

namespace zorv_lib::media {

MediaProxyService& media_proxy_service();

// The route's handler for the local server.
MediaProxy media_route();

// The body of set_media_auth.
void register_commands(commands::Dispatcher& dispatcher);

}  // namespace zorv_lib::media
