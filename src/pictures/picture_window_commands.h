// call_watch, call_unwatch and call_arrange: the page opens, closes and arranges the native
// window of one participant's video.
#pragma once

#include <memory>

#include "calls/engine.h"
#include "lib/commands.h"
#include "zorv_desktop/app.h"

namespace zorv_lib::pictures {

void register_picture_window_commands(commands::Dispatcher& dispatcher, std::shared_ptr<calls::CallEngine> engine,
                                      zorv_desktop::App& app);

}  // namespace zorv_lib::pictures
