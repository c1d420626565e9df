/*
 * Carries the page's sound commands to the audio side and turns the results into JSON or an error
 * text. Listing devices and choosing speakers take two steps: a task on the engine's runtime
 * awaits a blocking-pool job, so no runtime worker is held while the audio thread answers. Volume
 * needs neither and is applied inside the command body.
 */
#include "calls/audio_commands.h"

#include <string>

#include "calls/command_contract.h"
#include "zorv_rt/runtime.h"

namespace zorv_lib::calls {
namespace {

// The audio thread answers one command after the other; the wait for it runs on the blocking pool.
boost::asio::awaitable<Outcome> audio_devices(std::shared_ptr<CallSession> session) {
  auto audio = session->audio();
  // The job captures `audio` by value because it can outlive this coroutine's frame when the task
  // is aborted.
  auto job = zorv_rt::spawn_blocking([audio] { return audio->devices(); }, "audio devices");
  auto lists = co_await job.join();
  Json answer = Json::object();
  answer["inputs"] = lists ? lists->inputs : std::vector<std::string>{};
  answer["outputs"] = lists ? lists->outputs : std::vector<std::string>{};
  co_return answer;
}

boost::asio::awaitable<Outcome> set_speakers(std::shared_ptr<CallSession> session, std::optional<std::string> device) {
  auto audio = session->audio();
  auto job = zorv_rt::spawn_blocking([audio, device] { return audio->set_speakers(device); }, "set speakers");
  auto failed = co_await job.join();
  // Failure has two layers: an empty `failed` means the job itself did not finish, while a filled
  // one holds the audio thread's optional error text. Only a filled result with no text inside is
  // success.
  if (!failed) co_return std::unexpected(std::move(failed.error().message));
  if (*failed) co_return std::unexpected(std::move(**failed));
  co_return Json();
}

}  // namespace

void register_audio_commands(commands::Dispatcher& dispatcher, std::shared_ptr<CallEngine> engine) {
  set_call_body(dispatcher, Command::call_audio_devices,
                [engine](Call& call) { answer_from_task(call, *engine, audio_devices(engine->get())); });
  set_call_body(dispatcher, Command::call_set_speakers, [engine](Call& call) {
    const auto& device = call.args["device"];
    answer_from_task(call, *engine,
                     set_speakers(engine->get(), device.is_string() ? std::optional(device.get<std::string>())
                                                                     : std::nullopt));
  });
  // At once on the main thread: the players change under the audio state's lock.
  set_call_body(dispatcher, Command::call_set_volume, [engine](Call& call) {
    auto& a = call.args;
    // Only a boolean true selects the shared sound; a null or otherwise typed share means the
    // voice.
    const bool share = a["share"].is_boolean() && a["share"].get<bool>();
    engine->get()->set_volume(a["identity"].get<std::string>(), a["volume"].get<float>(), share);
    call.responder.resolve(Json());
  });
}

}  // namespace zorv_lib::calls
