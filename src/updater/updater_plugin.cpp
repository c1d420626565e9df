/*
 * Turns page commands into calls on a shared Updater. The handler checks the command name and
 * reads the rid at once, then hands the slow call to run_blocking, where answer turns the result
 * into the page's reply. Each job holds its own copies of the shared pointer and the responder,
 * since it may run after the handler has returned.
 */
#include "updater/updater_plugin.h"

#include "zorv_desktop/args.h"

namespace zorv_lib::updater {
namespace {

using zorv_desktop::App;
using zorv_desktop::ArgType;
using zorv_desktop::InvokeRequest;
using zorv_desktop::Json;
using zorv_desktop::Responder;

template <class T>
void answer(const Responder& responder, const std::expected<T, std::string>& result) {
  if (!result) return responder.reject(result.error());
  if constexpr (std::is_void_v<T>) {
    responder.resolve(nullptr);
  } else {
    // An empty optional becomes null, so the page can tell "no update" from a failure, which is
    // rejected above.
    responder.resolve(*result ? Json(**result) : Json(nullptr));
  }
}

}  // namespace

zorv_desktop::Plugin updater_plugin(std::shared_ptr<Updater> updater, RunBlocking run_blocking) {
  return {.name = "updater",
          .commands = {"check", "download", "download_and_install", "install"},
          .handle = [updater, run_blocking](App& app, const InvokeRequest& r, const Responder& responder) {
            if (r.command == "check") {
              run_blocking([updater, responder] { answer(responder, updater->check()); });
              return true;
            }
            // Tested before the rid is read, so an unknown command returns false unanswered rather
            // than with an argument error.
            if (r.command != "download" && r.command != "install" && r.command != "download_and_install") return false;
            auto rid_arg = zorv_desktop::read_arg(r, "rid", ArgType::U64);
            if (!rid_arg) return responder.reject(rid_arg.error()), true;
            const auto rid = rid_arg->get<std::uint64_t>();
            // The window that asked hears how its download goes.
            ProgressSink progress = [&app, label = r.window_label, rid](const Json& event) {
              // The event is const, so the rid is added to a copy.
              auto payload = event;
              payload["rid"] = rid;
              app.emit_event_to(label, kProgressEvent, std::move(payload));
            };
            run_blocking([updater, responder, rid, progress, command = r.command] {
              if (command == "download") answer(responder, updater->download(rid, progress));
              else if (command == "install") answer(responder, updater->install(rid));
              else answer(responder, updater->download_and_install(rid, progress));
            });
            return true;
          }};
}

}  // namespace zorv_lib::updater
