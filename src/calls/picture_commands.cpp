// call_picture (a binary answer: the JPEG or raw I420 bytes, possibly none) and call_picture_stop.
#include <chrono>

#include "calls/command_contract.h"
#include "calls/video_commands.h"
#include "session/picture_notes.h"
#include "zorv_rt/env.h"

namespace zorv_lib::calls {
namespace {

boost::asio::awaitable<void> answer_picture(commands::Responder responder, std::shared_ptr<CallSession> session,
                                            Json a) {
  bool raw = false;
  if (auto it = a.find("raw"); it != a.end() && it->is_boolean()) raw = it->get<bool>();
  const auto began = std::chrono::steady_clock::now();
  auto room = a["room"].get<std::string>();
  auto identity = a["identity"].get<std::string>();
  auto source = a["source"].get<std::string>();
  const std::string subject = room + "/" + identity + "/" + source;
  auto picture = co_await session->picture(std::move(room), std::move(identity), std::move(source),
                                           a["width"].get<uint32_t>(), a["height"].get<uint32_t>(),
                                           a["fresh"].get<bool>(), raw);
  if (zorv_rt::env_present_once("ZORV_VIDEO_STATS"))
    zorv_call::session::note_picture(subject, picture ? picture->size() : 0, std::chrono::steady_clock::now() - began);
  if (picture)
    responder.resolve_bytes(std::move(*picture));
  else
    responder.reject(std::move(picture.error()));
}

}  // namespace

void register_picture_commands(commands::Dispatcher& dispatcher, std::shared_ptr<CallEngine> engine) {
  set_call_body(dispatcher, Command::call_picture, [engine](Call& call) {
    engine->runtime().spawn(answer_picture(call.responder, engine->get(), call.args), "call_picture").detach();
  });
  // Runs at once; a video that was never asked for is nothing to forget, and without a call
  // engine no picture was ever asked for: it is not started for this.
  set_call_body(dispatcher, Command::call_picture_stop, [engine](Call& call) {
    auto& a = call.args;
    if (engine->started())
      engine->get()->picture_stop(a["room"].get<std::string>(), a["identity"].get<std::string>(),
                                  a["source"].get<std::string>());
    call.responder.resolve(Json());
  });
}

}  // namespace zorv_lib::calls
