#include "lib/exit.h"

#include <atomic>
#include <memory>
#include <thread>

#include "lib/desktop_state.h"
#include "zorv_desktop/window.h"

namespace zorv_lib {

void install_exit_handling(zorv_desktop::App& app, ExitOptions options) {
  auto shared = std::make_shared<ExitOptions>(std::move(options));
  auto pagehide_sent = std::make_shared<std::atomic<bool>>(false);

  // True when the page is to be told first (the exit is held), false when the exit goes through.
  auto hold_for_page = [&app, shared, pagehide_sent](std::optional<int> code) {
    if (!code) return false;
    auto desktop = app.try_state<Desktop>();
    bool in_call = desktop && desktop->in_call.with([](auto& stop) { return stop.has_value(); });
    if (!in_call) return false;
    if (pagehide_sent->exchange(true)) return false;
    auto* main = app.window("main");
    if (!main || !main->run_script(std::string(kPagehideScript))) return false;
    // The page gets its moment to end its call; the request comes again and then goes through.
    std::thread([&app, code = *code, delay = shared->pagehide_delay] {
      std::this_thread::sleep_for(delay);
      app.exit(code);
    }).detach();
    return true;
  };
  app.on_exit_requested([shared, hold_for_page](std::optional<int> code) {
    if (hold_for_page(code)) return true;
    if (shared->exit_begins) shared->exit_begins(code.value_or(0));
    return false;
  });

  app.on_exit([shared] {
    if (shared->call_engine_started && shared->call_engine_started() && shared->leave_all_calls)
      shared->leave_all_calls();
  });
  // Only once the webview has let go of its database: before, the rewrite would replace files
  // the engine still writes to, and what it wrote last would be lost.
  app.on_storage_released([shared] {
    if (shared->local_storage_rewrite) shared->local_storage_rewrite();
  });
}

}  // namespace zorv_lib
