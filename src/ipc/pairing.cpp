/*
 * Decides whether a connection becomes a known client, either by asking the user or by a token
 * from an earlier pairing. pair_program validates the request, claims the single question slot,
 * sends an event to the web application and waits for an answer or a deadline; a grant then adds a
 * program to the list, saves it and marks the connection. authenticate_token finds the program by
 * the hash of its token and marks the connection the same way. Where locks nest, the order is
 * connections before apps, and pairing before the limiter.
 */
#include "ipc/pairing.h"

#include <algorithm>

#include <fmt/format.h>

#include "ipc/methods.h"
#include "ipc/tokens.h"
#include "lib/log.h"
#include "zorv_rt/select.h"
#include "zorv_rt/time.h"

namespace zorv_lib::ipc {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kIconPrefix = "data:image/png;base64,";
// Measured on the whole text including the prefix, not on the decoded image.
constexpr std::size_t kMaxIcon = 49'152;
constexpr auto kPairWindow = std::chrono::seconds(60);

// Code points of valid UTF-8 (texts from the JSON parser are valid).
std::vector<char32_t> decode_utf8(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the number of continuation bytes, each of which adds six bits. For C3
    // A9, extra is 1 and the result is (0x03 << 6) | 0x29 = 0xE9.
    int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k <= extra && i + k < text.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(cp);
    i += 1 + extra;
  }
  return out;
}

// The inverse of decode_utf8, with 1, 2, 3 or 4 bytes chosen by the size of the code point: 0xE9
// is below 0x800 and becomes C3 A9.
std::string encode_utf8(const std::vector<char32_t>& cps) {
  std::string out;
  for (char32_t cp : cps) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// Tabs and line breaks fall in the first range, so they vanish instead of turning into spaces:
// "A", tab, "B" becomes "AB".
bool removed_from_names(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// The Unicode White_Space property.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string scope_list_text() {
  std::string out = "[";
  for (std::size_t i = 0; i < kScopes.size(); ++i) out += fmt::format("{}\"{}\"", i ? ", " : "", kScopes[i]);
  return out + "]";
}

// Fills in `program` only when the connection may ask. A connection that already has a client, or
// whose earlier question ended without a grant, is turned down before its params are looked at.
std::optional<IpcError> check_may_ask(IpcState& state, std::uint64_t connection, std::optional<std::string>& program) {
  std::lock_guard lock(state.connections_mutex);
  auto it = state.connections.find(connection);
  if (it == state.connections.end()) return rpc_error(kInvalidRequest, "gone");
  if (it->second.client) return rpc_error(kInvalidRequest, "already let in");
  if (it->second.refused) return rpc_error(kNotAsked, "the user said no; connect again to ask again");
  program = it->second.program;
  return std::nullopt;
}

std::optional<IpcError> put_question(IpcState& state, PairingQuestion question) {
  std::lock_guard lock(state.pairing_mutex);
  // The busy slot is tested before the limiter, so a program turned away here does not use up one
  // of the admissions. Both steps happen under the pairing lock, so two callers cannot both find
  // the slot free.
  if (state.pairing) return rpc_error(kNotAsked, "another program is being asked about");
  {
    std::lock_guard limiter(state.pair_limiter_mutex);
    if (!pair_rate_limit(state.pair_limiter, std::chrono::steady_clock::now()))
      return rpc_error(kNotAsked, "asked too often; wait a minute");
  }
  state.pairing = std::move(question);
  return std::nullopt;
}

// The names of the table that were both granted and requested, in table order.
std::vector<std::string> granted_of(const std::vector<std::string>& granted, const std::vector<std::string>& requested) {
  std::vector<std::string> out;
  for (auto scope : kScopes)
    if (std::find(granted.begin(), granted.end(), scope) != granted.end() &&
        std::find(requested.begin(), requested.end(), scope) != requested.end())
      out.emplace_back(scope);
  return out;
}

}  // namespace

// Removal comes before trimming, because an invisible character at the edge would otherwise shield
// the spaces behind it. The limit counts code points left after both steps, so 48 letters of two
// bytes each still pass.
std::optional<std::string> sanitize_app_name(std::string_view name) {
  auto cps = decode_utf8(name);
  std::erase_if(cps, removed_from_names);
  auto first = std::find_if_not(cps.begin(), cps.end(), white_space);
  // The reverse search ends just past the last character that is kept. For a name of nothing but
  // spaces, first is the end and last the beginning, so the next test gives none.
  auto last = std::find_if_not(cps.rbegin(), cps.rend(), white_space).base();
  if (first >= last) return std::nullopt;
  std::vector<char32_t> kept(first, last);
  if (kept.size() > 48) return std::nullopt;
  return encode_utf8(kept);
}

bool check_icon(std::string_view icon) {
  // The size is bounded before decoding, so an oversized text costs no decoding work.
  if (icon.size() < kIconPrefix.size() || icon.size() > kMaxIcon || !icon.starts_with(kIconPrefix)) return false;
  auto bytes = decode_base64_strict(icon.substr(kIconPrefix.size()));
  static constexpr std::uint8_t kPng[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  return bytes && bytes->size() >= sizeof(kPng) && std::equal(std::begin(kPng), std::end(kPng), bytes->begin());
}

// Walking the table instead of the request removes duplicates and fixes the order: ["voice.join",
// "x", "voice.read", "voice.join"] gives voice.read, voice.join. Anything but an array gives an
// empty list.
std::vector<std::string> parse_scopes(const Json& scopes) {
  std::vector<std::string> asked;
  if (scopes.is_array())
    for (const auto& item : scopes)
      if (item.is_string()) asked.push_back(item.get<std::string>());
  std::vector<std::string> out;
  for (auto scope : kScopes)
    if (std::find(asked.begin(), asked.end(), scope) != asked.end()) out.emplace_back(scope);
  return out;
}

// With a limit of 2 and admissions at 0 s and 10 s, a call at 59 s is refused; at 60 s the first
// has expired and the call is admitted. Refusals are not recorded, so asking again does not
// lengthen the wait. The times are in order of admission, so expiry needs to look only at the
// front.
bool pair_rate_limit(PairLimiter& limiter, std::chrono::steady_clock::time_point now) {
  while (!limiter.times.empty() && limiter.times.front() <= now && now - limiter.times.front() >= kPairWindow)
    limiter.times.pop_front();
  if (limiter.times.size() >= limiter.limit) return false;
  limiter.times.push_back(now);
  return true;
}

void save_connected_apps(const AppsFile& apps) {
  // Without a data folder the list lives in memory only.
  if (!apps.path) return;
  // A pairing that silently fails to reach the disk would be lost at the next start, so a
  // failed write is told as well as a failed move; the list in memory stays right either way.
  auto saved = save_connected_apps_file(apps.list, *apps.path);
  if (!saved) log("zorv_lib::ipc::auth")->warn("the connected apps could not be kept: {}", saved.error().message);
}

// The arguments are taken by value because the coroutine outlives the call that starts it, and the
// shared state must last through the wait.
asio::awaitable<std::expected<Json, IpcError>> pair_program(std::shared_ptr<IpcState> state, std::uint64_t connection,
                                                            Json params) {
  std::optional<std::string> program;
  if (auto refused = check_may_ask(*state, connection, program)) co_return std::unexpected(*refused);

  auto name_param = params.find("name");
  std::optional<std::string> name;
  if (name_param != params.end() && name_param->is_string()) name = sanitize_app_name(name_param->get<std::string>());
  if (!name) co_return std::unexpected(rpc_error(kInvalidParams, "a name of 1 to 48 characters is needed"));

  std::optional<std::string> icon;
  if (auto it = params.find("icon"); it != params.end() && !it->is_null()) {
    if (!it->is_string() || !check_icon(it->get_ref<const std::string&>()))
      co_return std::unexpected(rpc_error(kInvalidParams, "the icon is to be a small PNG, as a data: address"));
    icon = it->get<std::string>();
  }

  auto scopes_param = params.find("scopes");
  // A missing key becomes a null value, which gives the same empty list and error as a request
  // with no known scope.
  auto requested = parse_scopes(scopes_param == params.end() ? Json() : *scopes_param);
  if (requested.empty()) co_return std::unexpected(rpc_error(kInvalidParams, "ask for one or more of " + scope_list_text()));

  const std::uint64_t pairing_id = state->take_id();
  auto [answer_slot, answer] = zorv_rt::oneshot::channel<PairAnswer>();
  // The question has to be in its slot before the event goes out, so that an answer can find it.
  // All validation is done by now, so a malformed request neither uses up an admission nor
  // disturbs the user.
  if (auto refused = put_question(*state, PairingQuestion{pairing_id, connection, std::move(answer_slot)}))
    co_return std::unexpected(*refused);

  Json request = {{"icon", icon ? Json(*icon) : Json()},
                  {"id", pairing_id},
                  {"name", *name},
                  {"program", program ? Json(*program) : Json()},
                  {"scopes", requested}};
  state->hooks.emit_event("zorv://ipc-pair", std::move(request));
  state->hooks.show_main_window();

  auto deadline = zorv_rt::sleep_branch(state->pair_wait);
  auto waited = co_await zorv_rt::select(answer, deadline);
  std::vector<std::string> granted;
  bool answered = false;
  if (waited.index() == 0) {
    auto& got = std::get<0>(waited);
    if (got) {
      answered = true;
      // The answer is cut down to what was requested, so it can narrow the request but never widen
      // it.
      if (*got) granted = granted_of(**got, requested);
    }
  } else {
    bool still_pending = false;
    {
      std::lock_guard lock(state->pairing_mutex);
      // The id is compared because the slot may by now hold another program's question, which must
      // stay. The closing event is sent only when this call emptied the slot.
      if (state->pairing && state->pairing->id == pairing_id) {
        state->pairing.reset();
        still_pending = true;
      }
    }
    if (still_pending) state->hooks.emit_event("zorv://ipc-pair-closed", Json{{"id", pairing_id}});
  }

  ConnectedApp app;
  {
    std::lock_guard lock(state->connections_mutex);
    auto it = state->connections.find(connection);
    // The connection may have ended during the wait, so it is looked up anew. Nothing has been
    // saved at this point, so no program is left in the list without having received its token.
    if (it == state->connections.end()) co_return std::unexpected(rpc_error(kRefused, "gone"));
    if (granted.empty()) {
      // Set after a timeout as well as after a no; check_may_ask then turns down further questions
      // from this connection.
      it->second.refused = true;
      co_return std::unexpected(
          rpc_error(kRefused, answered ? "the user did not let the program in" : "nobody answered in Zorv"));
    }
    std::string token = make_token();
    // The list receives the hash, not the token. The connections lock stays held through the save,
    // so `it` remains valid until the grant is stored.
    app = ConnectedApp{make_client_id(), *name, icon, program, granted, now_millis(), std::nullopt, token_hash(token)};
    {
      std::lock_guard apps_lock(state->apps_mutex);
      state->apps.list.push_back(app);
      save_connected_apps(state->apps);
    }
    it->second.client = ClientGrant{app.id, granted};
    app.token_hash = std::move(token);  // handed to the program once, below; never kept
  }
  state->hooks.emit_event("zorv://ipc-apps", Json());
  co_return Json{{"clientId", app.id}, {"scopes", granted}, {"token", app.token_hash}};
}

std::expected<Json, IpcError> authenticate_token(IpcState& state, const Json& params, std::uint64_t connection) {
  auto it = params.find("token");
  if (it == params.end() || !it->is_string()) return std::unexpected(rpc_error(kInvalidParams, "a token is needed"));
  auto hash = token_hash(it->get_ref<const std::string&>());

  ConnectedApp found;
  {
    std::lock_guard lock(state.apps_mutex);
    ConnectedApp* match = nullptr;
    // The loop does not stop at a match: the hash is compared with each entry, and the first match
    // is kept.
    for (auto& app : state.apps.list)
      if (hashes_equal(app.token_hash, hash) && !match) match = &app;
    if (!match) return std::unexpected(rpc_error(kUnknownToken, "the token is not known, or was revoked: pair again"));
    match->last_used = now_millis();
    // Copied because `match` points into the list and may be used only while the lock is held.
    found = *match;
    save_connected_apps(state.apps);
  }
  {
    std::lock_guard lock(state.connections_mutex);
    if (auto c = state.connections.find(connection); c != state.connections.end())
      c->second.client = ClientGrant{found.id, found.scopes};
  }
  state.hooks.emit_event("zorv://ipc-apps", Json());
  return Json{{"clientId", found.id}, {"name", found.name}, {"scopes", found.scopes}};
}

}  // namespace zorv_lib::ipc
