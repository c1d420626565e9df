// "plugin:event|…" (page listeners and page-sent events) and "plugin:app|…" (who the program is).
#include <QtGlobal>

#include <atomic>

#include "groups/group.h"
#include "zorv_desktop/builtin_groups.h"

namespace zorv_desktop::groups {
namespace {

using Result = std::expected<Json, std::string>;

// Event names the framework accepts: letters, digits, '-', '/', ':' and '_'.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

std::expected<std::string, std::string> event_name(const InvokeRequest& r) {
  auto event = arg(r, "event", ArgType::Text);
  if (!event) return std::unexpected(event.error());
  auto name = event->get<std::string>();
  if (!valid_event_name(name))
    return std::unexpected(std::string("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
  return name;
}

// The label an "emit_to" target names: a label text, or {kind, label}; empty means every window.
std::expected<std::string, std::string> target_label(const Json& target) {
  if (target.is_string()) return target.get<std::string>();
  if (target.is_object()) {
    auto kind = target.value("kind", std::string());
    if (kind == "Any") return std::string();
    if (target.contains("label") && target["label"].is_string()) return target["label"].get<std::string>();
  }
  return std::unexpected(std::string("invalid event target"));
}

}  // namespace

Plugin event_group() {
  auto next_id = std::make_shared<std::atomic<std::uint32_t>>(1);
  Table t;
  // Every event reaches every page of ours already; a listener only needs its id back.
  t["listen"] = [next_id](App&, const InvokeRequest& r) -> Result {
    auto name = event_name(r);
    if (!name) return std::unexpected(name.error());
    return Json(next_id->fetch_add(1));
  };
  t["unlisten"] = [](App&, const InvokeRequest& r) -> Result {
    auto name = event_name(r);
    if (!name) return std::unexpected(name.error());
    auto id = arg(r, "eventId", ArgType::U32);
    if (!id) return std::unexpected(id.error());
    return nullptr;
  };
  // Events a page sends go to pages only, never to the program's own listeners.
  t["emit"] = [](App& app, const InvokeRequest& r) -> Result {
    auto name = event_name(r);
    if (!name) return std::unexpected(name.error());
    auto payload = arg(r, "payload", ArgType::OptionalAny);
    app.emit_event(*name, payload ? *payload : Json());
    return nullptr;
  };
  t["emit_to"] = [](App& app, const InvokeRequest& r) -> Result {
    auto target = arg(r, "target", ArgType::Any);
    if (!target) return std::unexpected(target.error());
    auto label = target_label(*target);
    if (!label) return std::unexpected(label.error());
    auto name = event_name(r);
    if (!name) return std::unexpected(name.error());
    auto payload = arg(r, "payload", ArgType::OptionalAny);
    if (label->empty()) app.emit_event(*name, payload ? *payload : Json());
    else app.emit_event_to(*label, *name, payload ? *payload : Json());
    return nullptr;
  };
  return plugin_of("event", std::move(t));
}

Plugin app_group(const AppInfo& info) {
  Table t;
  t["version"] = [v = info.version](App&, const InvokeRequest&) -> Result { return Json(v); };
  t["name"] = [n = info.name](App&, const InvokeRequest&) -> Result { return Json(n); };
  t["identifier"] = [id = info.identifier](App&, const InvokeRequest&) -> Result { return Json(id); };
  // The framework here is Qt; its version is the one that counts.
  t["tolvo_version"] = [](App&, const InvokeRequest&) -> Result { return Json(std::string(qVersion())); };
  // The program is not started from an installer bundle of a known kind.
  t["bundle_type"] = [](App&, const InvokeRequest&) -> Result { return nullptr; };
  t["supports_multiple_windows"] = [](App&, const InvokeRequest&) -> Result { return true; };
  // The system back button these listen for does not exist on the desktop.
  t["register_listener"] = [](App&, const InvokeRequest&) -> Result { return nullptr; };
  t["remove_listener"] = [](App&, const InvokeRequest&) -> Result { return nullptr; };
  return plugin_of("app", std::move(t));
}

}  // namespace zorv_desktop::groups
