// The desktop framework's plugin "updater" over an Updater: "check", "download", "install" and
// "download_and_install", as the page calls them ("plugin:updater|check" …). Each runs on the
// blocking pool and answers when done; a download's progress goes to the calling window as the
// event "updater://progress" with {rid, event, data} (see ProgressSink).
//
// Threading: the handler is called on the main thread and returns at once.
#pragma once

#include <functional>
#include <memory>

#include "updater/updater.h"
#include "zorv_desktop/app.h"

namespace zorv_lib::updater {

inline constexpr std::string_view kProgressEvent = "updater://progress";

// Runs a blocking job off the main thread.
using RunBlocking = std::function<void(std::function<void()> job)>;

zorv_desktop::Plugin updater_plugin(std::shared_ptr<Updater> updater, RunBlocking run_blocking);

}  // namespace zorv_lib::updater
