/*
 * Watching is a coroutine on the engine's runtime, since it must await the main thread to open the
 * window; the other two commands answer as soon as they have handed over their change. All three
 * find a window by the same key, built from the call's arguments.
 */
#include "pictures/picture_window_commands.h"

#include "calls/command_contract.h"
#include "pictures/on_main_thread.h"
#include "pictures/picture_frame_task.h"
#include "pictures/picture_windows.h"

namespace zorv_lib::pictures {
namespace {

using calls::Call;
using calls::Json;

std::string key_of(const Json& a) {
  return a["room"].get<std::string>() + "/" + a["identity"].get<std::string>() + "/" + a["source"].get<std::string>();
}

// The engine, responder and arguments are taken by value because the coroutine runs on after the
// command's handler has returned.
boost::asio::awaitable<void> watch(zorv_desktop::App& app, std::shared_ptr<calls::CallEngine> engine,
                                   commands::Responder responder, Json a) {
  auto session = engine->get();
  auto frames = session->watch_video(a["room"].get<std::string>(), a["identity"].get<std::string>(),
                                     a["source"].get<std::string>());
  // Checked before a window is opened, so a refusal here leaves none behind.
  if (!frames) {
    responder.reject("nothing of that kind is being sent");
    co_return;
  }
  const std::string key = key_of(a);
  auto open = [&app, key, title = a["title"].get<std::string>()] { return open_picture_window(app, key, title); };
  auto asked = on_main_thread(app, open);
  auto opened = co_await std::move(asked);
  // There are two layers of failure: an empty outer value means the main loop dropped the request,
  // while an inner one carries the error from opening the window.
  if (!opened) {
    responder.reject("the program is ending");
    co_return;
  }
  if (!*opened) {
    responder.reject(opened->error());
    co_return;
  }
  // The receiver moves into the task, which then keeps the video watched; on the early returns
  // above it is let go with this coroutine.
  auto task = picture_frame_task(app, (*opened)->id, std::move(*frames), (*opened)->label, key);
  // The task is detached and outlives this command, which resolves without waiting for a first
  // picture.
  engine->runtime().spawn(std::move(task), "picture window").detach();
  responder.resolve(Json());
}

}  // namespace

void register_picture_window_commands(commands::Dispatcher& dispatcher, std::shared_ptr<calls::CallEngine> engine,
                                      zorv_desktop::App& app) {
  calls::set_call_body(dispatcher, commands::Command::call_watch, [engine, &app](Call& call) {
    engine->runtime().spawn(watch(app, engine, call.responder, call.args), "call_watch").detach();
  });
  // Neither needs the call engine: they only post their work to the main thread.
  calls::set_call_body(dispatcher, commands::Command::call_unwatch, [&app](Call& call) {
    close_picture_window(app, key_of(call.args));
    call.responder.resolve(Json());
  });
  calls::set_call_body(dispatcher, commands::Command::call_arrange, [&app](Call& call) {
    arrange_picture_window(app, key_of(call.args), parse_arrangement(call.args["arrangement"].get<std::string>()));
    call.responder.resolve(Json());
  });
}

}  // namespace zorv_lib::pictures
