// Building blocks of the framework's command groups: a table of named command bodies that
// becomes a Plugin, and the window a command acts on.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>

#include "zorv_desktop/app.h"
#include "zorv_desktop/args.h"
#include "zorv_desktop/builtin_groups.h"

namespace zorv_desktop::groups {

// One command: its answer, or an error text for the page.
using Body = std::function<std::expected<Json, std::string>(App&, const InvokeRequest&)>;
using Table = std::map<std::string, Body, std::less<>>;

// A plugin answering exactly the commands of `table`.
Plugin plugin_of(std::string name, Table table);

// The window named by the optional "label" argument, else the calling window.
std::expected<WebWindow*, std::string> target_window(App& app, const InvokeRequest& request);

// The argument `key` read as `type`, or the framework's argument error as the failure.
std::expected<Json, std::string> arg(const InvokeRequest& request, std::string_view key, ArgType type);

Plugin window_group();
Plugin event_group();
Plugin app_group(const AppInfo& info);
Plugin path_group(const AppInfo& info);
std::vector<Plugin> image_and_resources_groups();
Plugin webview_group();
Plugin unavailable_group(std::string name, std::string what, std::vector<std::string> commands);

}  // namespace zorv_desktop::groups
