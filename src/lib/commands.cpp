#include "lib/commands.h"

#include <fmt/format.h>


namespace zorv_lib::commands {
namespace {

using enum ArgType;
constexpr Runs M = Runs::Main;
constexpr Runs S = Runs::Spawned;

const std::vector<CommandSpec>& table() {
  static const std::vector<CommandSpec> commands = {
      {"notify", M, {{"id", Text}, {"title", Text}, {"body", Text}}},
      {"set_badge", M, {{"count", U32}}},
      {"title_bar", M, {}},
      {"set_in_call", M, {{"on", Bool}}},
      {"set_close_to_tray", M, {{"on", Bool}}},
      {"set_tray_texts", M, {{"quit", Text}}},
      {"set_webview_language", M, {{"language", Text}}},
      {"fill_screen", M, {{"full", Bool}}},
      {"restart_app", M, {}},
      {"call_window", M, {{"onTop", OptionalBool}, {"fullscreen", OptionalBool}}},
      {"set_talk_key", M, {{"code", OptionalText}}},
      {"capture_keys", M, {{"on", Bool}}},
      {"set_shortcuts", M, {{"shortcuts", Object}}},
      {"close_call_window", M, {}},
      {"save_file", S, {}},  // a raw body and the header "x-zorv-filename"
      {"reveal_saved", M, {}},
      {"web_login", S, {{"login", Object}}},
      {"set_media_auth", M, {{"homeserver", OptionalText}, {"token", OptionalText}}},
      {"session_secret_get", S, {{"userId", Text}}},
      {"session_secret_set", S, {{"userId", Text}, {"secret", Text}}},
      {"session_secret_delete", S, {{"userId", Text}}},
      {"local_storage_rewrite", M, {}},
      {"call_available", M, {}},
      {"call_connect", S, {{"room", Text}, {"url", Text}, {"token", Text}, {"encrypted", Bool}}},
      {"call_disconnect", S, {{"room", OptionalText}}},
      {"call_forget", S, {{"owner", Text}}},
      {"call_set_microphone", S,
       {{"room", Text}, {"enabled", Bool}, {"noiseSuppression", Bool}, {"autoGainControl", Bool},
        {"bitrate", OptionalU64}, {"device", OptionalText}}},
      {"call_switch_microphone", S,
       {{"room", Text}, {"noiseSuppression", Bool}, {"autoGainControl", Bool}, {"bitrate", OptionalU64},
        {"device", OptionalText}}},
      {"call_set_camera", S,
       {{"room", Text}, {"enabled", Bool}, {"framerate", U32}, {"height", U32}, {"bitrate", U64}, {"codec", Text},
        {"device", OptionalText}}},
      {"call_set_screen_share", S,
       {{"room", Text}, {"enabled", Bool}, {"framerate", U32}, {"height", U32}, {"bitrate", U64}, {"codec", Text},
        {"sourceKind", OptionalText}, {"sourceId", OptionalText}, {"audio", OptionalBool}, {"tradeOff", OptionalText}}},
      {"call_change_screen_share", S,
       {{"room", Text}, {"framerate", U32}, {"height", U32}, {"bitrate", U64}, {"codec", Text},
        {"sourceKind", OptionalText}, {"sourceId", OptionalText}, {"audio", OptionalBool}, {"tradeOff", OptionalText}}},
      {"call_watch", S, {{"room", Text}, {"identity", Text}, {"source", Text}, {"title", Text}}},
      {"call_unwatch", M, {{"room", Text}, {"identity", Text}, {"source", Text}}},
      {"call_arrange", M, {{"room", Text}, {"identity", Text}, {"source", Text}, {"arrangement", Text}}},
      {"call_picture", S,
       {{"room", Text}, {"identity", Text}, {"source", Text}, {"width", U32}, {"height", U32}, {"fresh", Bool},
        {"raw", OptionalBool}}},
      {"call_picture_stop", M, {{"room", Text}, {"identity", Text}, {"source", Text}}},
      {"call_publish_data", S, {{"room", Text}, {"topic", Text}, {"payload", Text}}},
      {"call_stats", S, {{"room", Text}}},
      {"call_audio_devices", S, {}},
      {"call_set_speakers", S, {{"device", OptionalText}}},
      {"call_cameras", S, {}},
      {"call_share_sources", S, {}},
      {"call_share_thumbnail", S, {{"kind", Text}, {"id", Text}}},
      {"call_set_volume", M, {{"identity", Text}, {"volume", F32}, {"share", OptionalBool}}},
      {"call_set_input_volume", M, {{"volume", F32}}},
      {"call_microphone_level", M, {}},
      {"call_can_share_sound", M, {}},
      {"call_set_key", M, {{"identity", Text}, {"index", I32}, {"key", Text}}},
      {"ipc_answer_pairing", M, {{"id", U64}, {"scopes", OptionalTextList}}},
      {"ipc_reply", M, {{"id", U64}, {"result", OptionalAny}, {"error", OptionalText}}},
      {"ipc_state", M, {{"voice", OptionalAny}, {"notifications", OptionalAny}}},
      {"ipc_apps", M, {}},
      {"ipc_revoke", M, {{"id", Text}}},
  };
  return commands;
}

void answer_true(Call& call) { call.responder.resolve(true); }

}  // namespace

std::span<const CommandSpec> command_table() { return table(); }

const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : table())
    if (spec.name == name) return &spec;
  return nullptr;
}

std::expected<Json, std::string> read_args(const CommandSpec& spec, const InvokeRequest& request) {
  Json args = Json::object();
  for (const auto& arg : spec.args) {
    auto value = zorv_desktop::read_arg(request, arg.key, arg.type);
    if (!value) return std::unexpected(value.error());
    args[std::string(arg.key)] = std::move(*value);
  }
  return args;
}

std::string not_available(std::string_view command) {
  return fmt::format("the command {} is not available in this build", command);
}

Dispatcher::Dispatcher(Spawn spawn) : spawn_(std::move(spawn)) {
  // No arguments, no effect, extra arguments ignored.
  set_body("call_available", answer_true);
  set_body("call_can_share_sound", answer_true);
}

void Dispatcher::set_body(std::string_view name, Body body, ArgReader reader) {
  bodies_[std::string(name)] = Entry{std::move(body), std::move(reader)};
}

bool Dispatcher::invoke(InvokeRequest request, Responder responder) {
  const CommandSpec* spec = find_command(request.command);
  if (!spec) return false;
  auto it = bodies_.find(spec->name);
  Entry entry = it == bodies_.end() ? Entry() : it->second;
  auto run = [spec, body = std::move(entry.body), reader = std::move(entry.reader), request = std::move(request),
              responder = std::move(responder)]() mutable {
    auto args = reader ? reader(*spec, request) : read_args(*spec, request);
    if (!args) return responder.reject(args.error());
    if (!body) return responder.reject(not_available(spec->name));
    Call call{std::move(request), std::move(*args), std::move(responder)};
    body(call);
  };
  if (spec->runs == Runs::Main || !spawn_) run();
  else spawn_(std::move(run));
  return true;
}

}  // namespace zorv_lib::commands
