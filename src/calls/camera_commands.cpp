// call_set_camera and call_cameras.
#include <algorithm>
#include <cstdio>

#include "calls/command_contract.h"
#include "calls/share_arguments.h"
#include "calls/video_commands.h"
#include "video/camera_list.h"

namespace zorv_lib::calls {
namespace {

// Takes the arguments by value: the coroutine runs after the command body has returned, when a
// reference into the Call could dangle.
boost::asio::awaitable<Outcome> set_camera(std::shared_ptr<CallSession> session, Json a) {
  std::optional<std::string> device;
  // A missing device and a null one both stay nullopt; only a string names a camera.
  if (auto it = a.find("device"); it != a.end() && it->is_string()) device = it->get<std::string>();
  auto done = co_await session->set_camera(a["room"].get<std::string>(), a["enabled"].get<bool>(),
                                           a["framerate"].get<uint32_t>(), a["height"].get<uint32_t>(),
                                           a["bitrate"].get<uint64_t>(), video_codec(a["codec"].get<std::string>()),
                                           std::move(device));
  if (done) co_return Json();
  // Printed before the return below moves the text out of `done`.
  std::fprintf(stderr, "sending the camera failed: %s\n", done.error().c_str());
  co_return std::unexpected(std::move(done.error()));
}

// The names sorted by their bytes, each once.
std::vector<std::string> camera_names() {
  std::vector<std::string> names;
  for (const auto& camera : zorv_call::list_cameras()) names.push_back(camera.name);
  std::sort(names.begin(), names.end());
  // unique drops only neighbouring repeats, so the sort has to come first: "b", "A", "b" sorts to
  // "A", "b", "b" and ends as "A", "b".
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

boost::asio::awaitable<Outcome> cameras() {
  auto listing = zorv_rt::spawn_blocking(camera_names, "camera list");
  auto names = co_await listing.join();
  // A failed listing answers an empty array instead of an error, the same answer as for no
  // cameras.
  co_return names ? Json(*names) : Json::array();
}

}  // namespace

void register_camera_commands(commands::Dispatcher& dispatcher, std::shared_ptr<CallEngine> engine) {
  set_call_body(dispatcher, Command::call_set_camera, [engine](Call& call) {
    // get() runs here in the command body, before the task exists, so a first call waits for the
    // engine's start on this thread.
    answer_from_task(call, *engine, set_camera(engine->get(), call.args));
  });
  // Needs neither the engine's session nor a room.
  set_call_body(dispatcher, Command::call_cameras, [engine](Call& call) { answer_from_task(call, *engine, cameras()); });
}

}  // namespace zorv_lib::calls
