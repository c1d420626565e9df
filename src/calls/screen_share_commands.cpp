// call_set_screen_share and call_change_screen_share: the arguments become the share's settings
// here; the session decides the rest. A failure is also written to the standard error stream.
#include <cstdio>

#include "calls/command_contract.h"
#include "calls/share_arguments.h"
#include "calls/video_commands.h"

namespace zorv_lib::calls {
namespace {

// A key that is absent and a key that holds null both come back as nullopt, so the caller need not
// tell them apart. Another value must be of type T, since get converts it without a check here.
template <class T>
std::optional<T> optional_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

// Four settings are read directly, so a request has to carry them. The other four go through
// optional_arg and stay empty when not given; what an empty one means is settled later, in
// share_settings.
ShareArguments share_arguments(const Json& a) {
  ShareArguments s;
  s.framerate = a["framerate"].get<uint32_t>();
  s.height = a["height"].get<uint32_t>();
  s.bitrate = a["bitrate"].get<uint64_t>();
  s.codec = a["codec"].get<std::string>();
  s.source_kind = optional_arg<std::string>(a, "sourceKind");
  s.source_id = optional_arg<std::string>(a, "sourceId");
  s.audio = optional_arg<bool>(a, "audio");
  s.trade_off = optional_arg<std::string>(a, "tradeOff");
  return s;
}

// The text is printed before it is moved into the answer; the other way round, the log line would
// have lost it. `what` only labels that line and does not reach the page.
Outcome told(std::expected<void, std::string> done, const char* what) {
  if (done) return Json();
  std::fprintf(stderr, "%s: %s\n", what, done.error().c_str());
  return std::unexpected(std::move(done.error()));
}

// Room and settings are held by value in the coroutine's frame, because the command's arguments
// need not live as long as the wait for the session.
boost::asio::awaitable<Outcome> set_share(std::shared_ptr<CallSession> session, std::string room, bool enabled,
                                          zorv_call::session::ShareSettings settings) {
  auto done = co_await session->set_screen_share(std::move(room), enabled, std::move(settings));
  co_return told(std::move(done), "sharing the screen failed");
}

boost::asio::awaitable<Outcome> change_share(std::shared_ptr<CallSession> session, std::string room,
                                             zorv_call::session::ShareSettings settings) {
  auto done = co_await session->change_screen_share(std::move(room), std::move(settings));
  co_return told(std::move(done), "changing the share failed");
}

}  // namespace

void register_screen_share_commands(commands::Dispatcher& dispatcher, std::shared_ptr<CallEngine> engine) {
  set_call_body(dispatcher, Command::call_set_screen_share, [engine](Call& call) {
    // The arguments are read and converted here, before the task is handed over, so the task holds
    // finished settings and no reference into call.args.
    auto& a = call.args;
    answer_from_task(call, *engine,
                     set_share(engine->get(), a["room"].get<std::string>(), a["enabled"].get<bool>(),
                               share_settings(share_arguments(a))));
  });
  set_call_body(dispatcher, Command::call_change_screen_share, [engine](Call& call) {
    auto& a = call.args;
    answer_from_task(call, *engine,
                     change_share(engine->get(), a["room"].get<std::string>(), share_settings(share_arguments(a))));
  });
}

}  // namespace zorv_lib::calls
