// call_share_sources and call_share_thumbnail: what can be shared, and a small picture of it.
// Neither needs the call engine; the capturers run on the blocking pool.
#include "calls/command_contract.h"
#include "calls/share_sources.h"
#include "calls/video_commands.h"
#include "pictures/share_thumbnail.h"
#include "video/screen_share_start.h"

namespace zorv_lib::calls {
namespace {

// Runs the listing on the blocking pool and awaits it, so no runtime worker is held while the
// display is asked.
boost::asio::awaitable<void> answer_sources(commands::Responder responder) {
  auto listing = zorv_rt::spawn_blocking(list_share_sources, "share sources");
  auto sources = co_await listing.join();
  // A listing task that failed is answered with null, while a listing that found nothing is
  // answered with an empty array.
  if (!sources) co_return responder.resolve(Json());
  Json out = Json::array();
  for (const auto& s : *sources) {
    Json entry = Json::object();
    entry["kind"] = s.kind;
    entry["id"] = s.id;
    entry["title"] = s.title;
    out.push_back(std::move(entry));
  }
  responder.resolve(std::move(out));
}

// The answer is bytes rather than JSON, so this coroutine holds the responder itself and resolves
// it on its own.
boost::asio::awaitable<void> answer_thumbnail(commands::Responder responder, uint8_t kind, uint64_t id) {
  auto making = zorv_rt::spawn_blocking([kind, id] { return zorv_call::share_thumbnail(kind, id); }, "thumbnail");
  auto png = co_await making.join();
  // Two layers are unwrapped in order: the outer one says whether the task ran to its end, the
  // inner one whether it made a picture. Only after both checks may **png be read.
  if (!png) co_return responder.reject("the thumbnail's task failed: " + png.error().message);
  if (!*png) co_return responder.reject(std::string("it cannot be looked at"));
  responder.resolve_bytes(std::move(**png));
}

}  // namespace

void register_share_source_commands(commands::Dispatcher& dispatcher, zorv_rt::Handle runtime) {
  set_call_body(dispatcher, Command::call_share_sources, [runtime](Call& call) {
    runtime.spawn(answer_sources(call.responder), "call_share_sources").detach();
  });
  set_call_body(dispatcher, Command::call_share_thumbnail, [runtime](Call& call) {
    const uint8_t kind = zorv_call::video::parse_share_kind(call.args["kind"].get<std::string>());
    // Kind and id are checked before anything is spawned, so a bad request is refused at once and
    // costs no blocking thread.
    if (kind == 2) return call.responder.reject("no such kind");
    auto id = parse_source_id(call.args["id"].get<std::string>());
    if (!id) return call.responder.reject("no such source");
    runtime.spawn(answer_thumbnail(call.responder, kind, *id), "call_share_thumbnail").detach();
  });
}

}  // namespace zorv_lib::calls
