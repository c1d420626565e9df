#include <QCoreApplication>
#include <QDesktopServices>
#include <QProcess>
#include <QUrl>

#include <fmt/format.h>

#include "lib/shell.h"
#include "zorv_desktop/args.h"
#include "zorv_desktop/xdg_entries.h"

namespace zorv_lib {
namespace {

using zorv_desktop::App;
using zorv_desktop::InvokeRequest;
using zorv_desktop::Plugin;
using zorv_desktop::Responder;

// A facility this system does not have: every command answers so, none succeeds silently.
Plugin unavailable(std::string name, std::string what) {
  return {.name = name, .handle = [what](App&, const InvokeRequest&, const Responder& responder) {
            responder.reject(fmt::format("{} is not available on this system", what));
            return true;
          }};
}

Plugin not_built(std::string name, std::string what) {
  return {.name = name, .handle = [what](App&, const InvokeRequest&, const Responder& responder) {
            responder.reject(fmt::format("{} is not available in this build", what));
            return true;
          }};
}

zorv_desktop::DesktopEntry entry(const std::string& identifier) {
  return {identifier, "Zorv", QCoreApplication::applicationFilePath().toStdString()};
}

Plugin process_plugin() {
  return {.name = "process", .handle = [](App& app, const InvokeRequest& r, const Responder& responder) {
            if (r.command == "exit") {
              auto code = zorv_desktop::read_arg(r, "code", zorv_desktop::ArgType::OptionalAny);
              int value = code && code->is_number_integer() ? code->get<int>() : 0;
              responder.resolve(nullptr);
              app.exit(value);
              return true;
            }
            if (r.command == "restart") {
              auto args = QCoreApplication::arguments();
              args.removeFirst();
              if (!QProcess::startDetached(QCoreApplication::applicationFilePath(), args)) {
                responder.reject("the program could not be started again");
                return true;
              }
              app.exit(0);
              return true;
            }
            return false;
          }};
}

Plugin autostart_plugin(std::string identifier) {
  return {.name = "autostart", .handle = [identifier](App&, const InvokeRequest& r, const Responder& responder) {
            if (r.command == "is_enabled") {
              responder.resolve(zorv_desktop::autostart_enabled(identifier));
            } else if (r.command == "enable" || r.command == "disable") {
              auto done = r.command == "enable" ? zorv_desktop::autostart_enable(entry(identifier), {"--hidden"})
                                                : zorv_desktop::autostart_disable(identifier);
              if (done) responder.resolve(nullptr);
              else responder.reject(done.error());
            } else {
              return false;
            }
            return true;
          }};
}

Plugin opener_plugin() {
  return {.name = "opener", .handle = [](App&, const InvokeRequest& r, const Responder& responder) {
            if (r.command != "open_url") return false;
            auto url = zorv_desktop::read_arg(r, "url", zorv_desktop::ArgType::Text);
            if (!url) {
              responder.reject(url.error());
              return true;
            }
            QUrl target(QString::fromStdString(url->get<std::string>()));
            auto scheme = target.scheme();
            if (!target.isValid() || (scheme != "http" && scheme != "https" && scheme != "mailto")) {
              responder.reject("only web and mail addresses are opened");
            } else if (QDesktopServices::openUrl(target)) {
              responder.resolve(nullptr);
            } else {
              responder.reject("the address could not be opened");
            }
            return true;
          }};
}

Plugin deep_link_plugin() {
  return {.name = "deep-link", .handle = [](App& app, const InvokeRequest& r, const Responder& responder) {
            if (r.command != "get_current") return false;
            auto links = deep_links_in(app.args());
            responder.resolve(links.empty() ? zorv_desktop::Json(nullptr) : zorv_desktop::Json(links));
            return true;
          }};
}

}  // namespace

std::vector<std::string> deep_links_in(const std::vector<std::string>& args) {
  std::vector<std::string> links;
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i].starts_with("zorv:")) links.push_back(args[i]);
  return links;
}

void register_plugins(App& app, const std::string& identifier) {
  app.plugin({.name = "single-instance"});  // the framework hands second starts to on_second_instance
  app.plugin(not_built("updater", "the updater"));
  app.plugin(process_plugin());
  app.plugin(not_built("dialog", "the dialog facility"));
  app.plugin(unavailable("snap-layout", "the snap-layout overlay"));
  app.plugin(not_built("window-state", "the window-state facility"));
  app.plugin(autostart_plugin(identifier));
  app.plugin(not_built("global-shortcut", "the global-shortcut facility"));
  app.plugin(opener_plugin());
  app.plugin(not_built("notification", "the notification facility"));
  app.plugin(deep_link_plugin());
  app.plugin({.name = "zorv-push"});
  app.plugin({.name = "zorv-auth"});
}

}  // namespace zorv_lib
