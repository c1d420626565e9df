/*
 * Builds the facilities the page reaches by plugin name and command, and registers them on the
 * app. A handler here answers through the responder and returns true, or returns false for a
 * command it does not serve. What the handlers need from the shell context is copied when
 * register_plugins runs, so later changes to the context do not reach them. dispatch_table_of
 * reads the registered plugins back and therefore has to run after registration to include them.
 * The deep-link and restart helpers at the end also serve the rest of the shell.
 */
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>

#include <fmt/format.h>

#include "lib/commands.h"
#include "lib/desktop_state.h"
#include "lib/log.h"
#include "lib/notification_plugin.h"
#include "snap_layout/snap_layout.h"
#include "lib/shell.h"
#include "updater/updater_plugin.h"
#include "zorv_rt/runtime.h"
#include "zorv_desktop/detached_process.h"
#include "zorv_desktop/args.h"
#include "zorv_desktop/builtin_groups.h"
#include "zorv_desktop/xdg_entries.h"
#include "zorv_lib/config/plugin_settings.h"

namespace zorv_lib {
namespace {

using zorv_desktop::App;
using zorv_desktop::ArgType;
using zorv_desktop::InvokeRequest;
using zorv_desktop::Json;
using zorv_desktop::Plugin;
using zorv_desktop::Responder;
using Commands = std::set<std::string, std::less<>>;

// A facility this system does not have: every command answers so, none succeeds silently.
Plugin unavailable(std::string name, std::string what, Commands commands) {
  return {.name = name, .commands = std::move(commands), .handle = [what](App&, const InvokeRequest&, const Responder& responder) {
            responder.reject(fmt::format("{} is not available on this system", what));
            return true;
          }};
}

// Differs from unavailable() only in the wording: the build, not the system, lacks the facility.
Plugin not_built(std::string name, std::string what, Commands commands) {
  return {.name = name, .commands = std::move(commands), .handle = [what](App&, const InvokeRequest&, const Responder& responder) {
            responder.reject(fmt::format("{} is not available in this build", what));
            return true;
          }};
}

// Describes the program for the autostart and URL scheme entries, with the path of the running
// executable. Qt needs its application object to exist before it can give that path.
zorv_desktop::DesktopEntry entry(const std::string& identifier) {
  return {identifier, "Zorv", QCoreApplication::applicationFilePath().toStdString()};
}

Plugin process_plugin() {
  return {.name = "process", .commands = {"exit", "restart"}, .handle = [](App& app, const InvokeRequest& r, const Responder& responder) {
            if (r.command == "exit") {
              auto code = zorv_desktop::read_arg(r, "code", ArgType::OptionalAny);
              // A missing code, or one that is not a whole number, ends the program with 0.
              int value = code && code->is_number_integer() ? code->get<int>() : 0;
              // The answer goes out before the exit is requested, while the page is still there to
              // receive it.
              responder.resolve(nullptr);
              app.exit(value);
              return true;
            }
            if (r.command == "restart") {
              // Success sends no answer, as the process is about to be replaced; the page hears
              // only of a failure.
              if (auto failed = restart_program(app)) responder.reject(*failed);
              return true;
            }
            return false;
          }};
}

Plugin autostart_plugin(std::string identifier) {
  return {.name = "autostart", .commands = {"disable", "enable", "is_enabled"},
          .handle = [identifier](App&, const InvokeRequest& r, const Responder& responder) {
            if (r.command == "is_enabled") {
              responder.resolve(zorv_desktop::autostart_enabled(identifier));
            } else if (r.command == "enable" || r.command == "disable") {
              // The entry passes the argument that started_hidden() looks for, so a start by the
              // desktop session is told apart from one by the person.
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

// Shows the file selected in its folder: through the desktop's file manager when it offers
// that, else by opening the folder.
std::expected<void, std::string> reveal(const std::string& path) {
  // The path must be absolute, as a relative one would depend on the process's working directory,
  // and must exist before the desktop is asked to show it.
  QFileInfo info(QString::fromStdString(path));
  if (!info.isAbsolute()) return std::unexpected(fmt::format("the path {} is not absolute", path));
  if (!info.exists()) return std::unexpected(fmt::format("{} does not exist", path));
  auto call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                            "org.freedesktop.FileManager1", "ShowItems");
  // ShowItems takes a list of file URIs, not plain paths, followed by a startup id.
  call << QStringList{QUrl::fromLocalFile(info.absoluteFilePath()).toString()} << QString();
  // Blocks the calling thread for at most 3,000 ms. An error or a timeout is not reported but
  // falls through to the next way.
  auto reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 3000);
  if (reply.type() == QDBusMessage::ReplyMessage) return {};
  // Opens the parent folder without selecting anything: for /home/me/a.pdf that is /home/me.
  if (QDesktopServices::openUrl(QUrl::fromLocalFile(info.absolutePath()))) return {};
  return std::unexpected(fmt::format("the folder of {} could not be shown", path));
}

Plugin opener_plugin(OpenUrlCheck check) {
  return {.name = "opener", .commands = {"open_url", "reveal_item_in_dir"},
          .handle = [check](App&, const InvokeRequest& r, const Responder& responder) {
            if (r.command == "reveal_item_in_dir") {
              auto path = zorv_desktop::read_arg(r, "path", ArgType::Text);
              if (!path) return responder.reject(path.error()), true;
              if (auto shown = reveal(path->get<std::string>()); !shown) responder.reject(shown.error());
              else responder.resolve(nullptr);
              return true;
            }
            if (r.command != "open_url") return false;
            auto url = zorv_desktop::read_arg(r, "url", ArgType::Text);
            if (!url) return responder.reject(url.error()), true;
            // Optional: without it the value is not a string, app stays empty and the desktop's
            // default handler opens the address.
            auto with = zorv_desktop::read_arg(r, "with", ArgType::OptionalText);
            if (!with) return responder.reject(with.error()), true;
            auto address = url->get<std::string>();
            std::optional<std::string> app;
            if (with->is_string()) app = with->get<std::string>();
            // Runs before either way of opening, and sees the request, the address as sent and the
            // named program. A new way of opening belongs below this line.
            if (auto allowed = check(r, address, app); !allowed) return responder.reject(allowed.error()), true;
            auto qurl = QUrl(QString::fromStdString(address), QUrl::StrictMode);
            if (app) {
              // A named program is looked up on the search path; it gets none of our descriptors.
              auto program = QStandardPaths::findExecutable(QString::fromStdString(*app));
              // A program that is not found becomes the same kind of error as a failed start, so
              // one rejection below serves both and names the cause, such as "viewer was not
              // found".
              auto started = program.isEmpty()
                                 ? std::expected<void, std::string>(std::unexpected(fmt::format("{} was not found", *app)))
                                 : zorv_desktop::start_detached(program.toStdString(), {qurl.toString().toStdString()});
              if (started) responder.resolve(nullptr);
              else responder.reject(fmt::format("{} could not be opened: {}", address, started.error()));
              return true;
            }
            if (QDesktopServices::openUrl(qurl)) responder.resolve(nullptr);
            else responder.reject(fmt::format("{} could not be opened", address));
            return true;
          }};
}

// The deep-link facility: the address a start was given, later replaced by the newest one a
// second start hands over; schemes as its settings name them.
Plugin deep_link_plugin(const ShellContext& context) {
  auto settings = context.deep_link_settings;
  auto identifier = context.identifier;
  return {.name = "deep-link", .commands = {"get_current", "is_registered", "register", "unregister"},
          .handle = [settings, identifier](App& app, const InvokeRequest& r, const Responder& responder) {
            if (r.command == "get_current") {
              // Looked up at each call rather than captured, so the page gets the newest address.
              // The answer is a list with that one address, or null when there is none.
              auto current = app.try_state<DeepLinkCurrent>();
              auto link = current ? current->value.get() : std::nullopt;
              responder.resolve(link ? Json::array({*link}) : Json(nullptr));
              return true;
            }
            auto protocol = zorv_desktop::read_arg(r, "protocol", ArgType::Text);
            if (!protocol) return responder.reject(protocol.error()), true;
            auto scheme = protocol->get<std::string>();
            bool known = false;
            // Settings without a "desktop" part or without "schemes" give an empty list, so no
            // scheme counts as known.
            for (const auto& s : settings.value("desktop", Json::object()).value("schemes", Json::array()))
              known |= s == scheme;
            // Asking is allowed for any scheme; the check that follows guards only the commands
            // that change a registration.
            if (r.command == "is_registered") return responder.resolve(zorv_desktop::url_scheme_registered(identifier, scheme)), true;
            if (!known) return responder.reject(fmt::format("the scheme {} is not one of this program's", scheme)), true;
            // Of the declared commands only two get this far, so whatever is not "register"
            // unregisters. A command added to the set needs its own branch above.
            auto done = r.command == "register" ? zorv_desktop::register_url_scheme(entry(identifier), scheme)
                                                : zorv_desktop::unregister_url_scheme(identifier, scheme);
            if (done) responder.resolve(nullptr);
            else responder.reject(done.error());
            return true;
          }};
}

// Reads its settings once, here; the program's file is taken now, before an update can move it.
Plugin updater_plugin(const ShellContext& context) {
  std::error_code error;
  // The link names the file being run, not the path it was started by, so after a move it would
  // give the new place. With the error argument a failed read gives an empty path instead of an
  // exception.
  auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  auto service = std::make_shared<updater::Updater>(updater::UpdaterOptions{
      .settings = context.updater_settings.is_object() ? context.updater_settings : Json::object(),
      .current_version = context.version,
      .identifier = context.identifier,
      .program = program});
  // The updater's jobs go to the shared runtime as blocking work, so a long one does not hold up
  // the thread that handles commands.
  return updater::updater_plugin(std::move(service), [](std::function<void()> job) {
    shared_runtime().spawn_blocking(std::move(job), "updater");
  });
}

}  // namespace

// The settings and arguments decide on one candidate, and the check comes after that: if the
// address is malformed the result is nothing, and no further argument is tried.
std::optional<std::string> deep_link_in(const Json& settings, const std::vector<std::string>& args) {
  auto link = config::deep_link_from_args(settings, args);
  // Only a well-formed address is handed on: blanks and controls make it none.
  if (link && !QUrl(QString::fromStdString(*link), QUrl::StrictMode).isValid()) return std::nullopt;
  return link;
}

// The result is turned round: nothing means the restart was accepted, a text is the reason it
// failed. Both callers reject with that text and otherwise leave the page's call open.
std::optional<std::string> restart_program(App& app) {
  if (auto restarted = app.restart(); !restarted) return restarted.error();
  return std::nullopt;
}

snap_layout::Options snap_layout_options() { return {.button_id = "zorv-titlebar-maximize"}; }

void register_plugins(App& app, const ShellContext& context) {
  for (auto& group : zorv_desktop::builtin_command_groups({context.product_name, context.version, context.identifier}))
    app.plugin(std::move(group));
  app.plugin({.name = "single-instance"});  // the framework hands second starts to on_second_instance
  app.plugin(updater_plugin(context));
  app.plugin(process_plugin());
  // The commands are declared all the same, so that a call reaches the handler and gets its worded
  // rejection.
  app.plugin(not_built("dialog", "the dialog facility", {"message", "open", "save"}));
  app.plugin(snap_layout::snap_layout_init(snap_layout_options()));
  app.plugin(not_built("window-state", "the window-state facility", {"filename", "restore_state", "save_window_state"}));
  app.plugin(autostart_plugin(context.identifier));
  app.plugin(unavailable("global-shortcut", "registering shortcuts from the page",
                         {"is_registered", "register", "register_all", "unregister", "unregister_all"}));
  app.plugin(opener_plugin(context.open_url_check));
  app.plugin(notification_plugin(context));
  app.plugin(deep_link_plugin(context));
  app.plugin({.name = "zorv-push"});
  app.plugin({.name = "zorv-auth"});
}

config::DispatchTable dispatch_table_of(const App& app) {
  config::DispatchTable table;
  for (const auto& spec : commands::command_table()) table.app_commands.emplace(spec.name);
  // Indexing by name creates the entry even when a plugin has no commands, so those registered by
  // name alone appear with an empty set. Plugins that share a name would have their commands
  // merged.
  for (const auto& plugin : app.plugins())
    table.plugins[plugin.name].insert(plugin.commands.begin(), plugin.commands.end());
  return table;
}

}  // namespace zorv_lib
