// Pairing with the user's consent through the web application's events and commands, tokens,
// followed state, scoped and forwarded requests, and revocation.
#include <fstream>
#include <sstream>

#include "ipc/tests/ipc_test_kit.h"
#include "ipc/tokens.h"

namespace zorv_lib::ipc::testing {
namespace {

using PairingFlow = ServedPipe;

// Gives an empty string when the file does not exist.
std::string slurp(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream s;
  s << file.rdbuf();
  return s.str();
}

// The spaces around the name are deliberate: the question must show it trimmed.
Json pair_request(int id, Json scopes) {
  return {{"method", "pair"}, {"id", id}, {"params", {{"name", " Deck "}, {"scopes", std::move(scopes)}}}};
}

// One long story in which each step builds on the one before: ask, allow, follow the state,
// forward calls, come back with the token, revoke. The ids count up, so a failed comparison shows
// which request it belongs to.
TEST_F(PairingFlow, AllowedProgramFollowsStateActsWithinItsScopesAndIsRevoked) {
  IpcOptions options;
  // Short, because request 11 below is left unanswered until this time runs out. The calls that do
  // get a reply must get it within the same time.
  options.call_wait = 300ms;
  start(std::move(options));
  Client a(socket_);

  // The question reaches the web application; the user allows part of what was asked.
  a.send(pair_request(1, {"voice.read", "voice.join", "notifications.read"}));
  auto question = events_.take("zorv://ipc-pair");
  ASSERT_TRUE(question);
  EXPECT_EQ((*question)["name"], "Deck");
  EXPECT_EQ((*question)["icon"], nullptr);
  // The client lives in the test's own process, so the program named in the question has to be
  // this test's executable.
  EXPECT_EQ((*question)["program"], fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ((*question)["scopes"], Json::array({"voice.read", "voice.join", "notifications.read"}));
  EXPECT_TRUE(events_.take("show_main_window"));
  // An answer for another question changes nothing.
  EXPECT_EQ(invoke("ipc_answer_pairing", {{"id", (*question)["id"].get<std::uint64_t>() + 100}, {"scopes", {"voice.read"}}}),
            nullptr);
  // The grant is what was both asked for and allowed. Asked were voice.read, voice.join and
  // notifications.read, allowed are voice.read, voice.join and screenshare, so the first two
  // remain.
  EXPECT_EQ(invoke("ipc_answer_pairing", {{"id", (*question)["id"]}, {"scopes", {"voice.read", "voice.join", "screenshare"}}}),
            nullptr);
  auto paired = a.read();
  ASSERT_TRUE(paired);
  ASSERT_TRUE((*paired).contains("result")) << paired->dump();
  auto result = (*paired)["result"];
  auto client_id = result["clientId"].get<std::string>();
  auto token = result["token"].get<std::string>();
  EXPECT_EQ(result["scopes"], Json::array({"voice.read", "voice.join"}));
  EXPECT_EQ(client_id.size(), 16u);
  EXPECT_EQ(token.size(), 48u);
  EXPECT_TRUE(events_.take("zorv://ipc-apps"));

  // Only the hash of the token is kept, in a private file.
  auto file = slurp(apps_path_);
  EXPECT_EQ(file.find(token), std::string::npos);
  EXPECT_NE(file.find(token_hash(token)), std::string::npos);
  EXPECT_EQ(fs::status(apps_path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto apps = invoke("ipc_apps", Json::object());
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0]["id"], client_id);
  EXPECT_EQ(apps[0]["name"], "Deck");
  // The web application gets the list without the hashes.
  EXPECT_FALSE(apps[0].contains("tokenHash"));

  // Reading and following the voice state.
  Json idle = {{"deafened", false}, {"inCall", false}, {"muted", false}, {"sharing", false}};
  // Subscribing answers with the current state, so a program needs no separate request for it.
  // Nothing has been reported yet, so this is the state the service starts with.
  EXPECT_EQ(a.call({{"method", "voice.subscribe"}, {"id", 2}}), result_of(idle, 2));
  Json in_call = {{"deafened", false}, {"inCall", true}, {"muted", true}, {"sharing", false}};
  EXPECT_EQ(invoke("ipc_state", {{"voice", in_call}, {"notifications", nullptr}}), nullptr);
  // The change arrives as a notification, which has no id, with the whole new state and not just
  // the fields that changed.
  EXPECT_EQ(a.read().value_or(Json()), (Json{{"jsonrpc", "2.0"}, {"method", "voice.state"}, {"params", in_call}}));
  // The same state again, and a topic it did not subscribe to, send nothing.
  invoke("ipc_state", {{"voice", in_call}, {"notifications", {{"unread", 3}}}});
  // Messages arrive in order and call takes the next line. Had one of the two updates been pushed,
  // it would be read here in place of the answer with id 3.
  EXPECT_EQ(a.call({{"method", "hello"}, {"id", 3}})["id"], 3);
  EXPECT_EQ(a.call({{"method", "voice.getState"}, {"id", 4}}), result_of(in_call, 4));

  // Scopes the user did not grant.
  EXPECT_EQ(a.call({{"method", "voice.setMuted"}, {"id", 5}, {"params", {{"muted", "bad"}}}}),
            error_of(4004, "voice.setMuted needs the scope voice.mute", 5));
  // The user allowed screenshare, but the program had not asked for it, so it was not granted.
  EXPECT_EQ(a.call({{"method", "screenshare.start"}, {"id", 6}}), error_of(4004, "screenshare.start needs the scope screenshare", 6));
  // The reverse case: asked for, but not allowed.
  EXPECT_EQ(a.call({{"method", "notifications.getState"}, {"id", 7}}),
            error_of(4004, "notifications.getState needs the scope notifications.read", 7));
  // voice.join is granted, so this request gets as far as its params. The voice.setMuted request
  // above had bad params too and was answered for its scope, so the scope is checked first.
  EXPECT_EQ(a.call({{"method", "voice.join"}, {"id", 8}, {"params", {{"roomId", "room"}}}}),
            error_of(-32602, "roomId is the id of a room: !…", 8));

  // A granted request is carried out by the web application.
  a.send({{"method", "voice.join"}, {"id", 9}, {"params", {{"roomId", "!r:example.org"}, {"extra", 1}}}});
  auto call = events_.take("zorv://ipc-call");
  ASSERT_TRUE(call);
  EXPECT_EQ((*call)["method"], "voice.join");
  // Only the checked params are forwarded; "extra" has been dropped.
  EXPECT_EQ((*call)["params"], Json({{"roomId", "!r:example.org"}}));
  // The reply names the id of the forwarded call, not the program's request id 9; the service puts
  // that one back into the answer.
  invoke("ipc_reply", {{"id", (*call)["id"]}, {"result", {{"joined", true}}}});
  invoke("ipc_reply", {{"id", (*call)["id"]}, {"error", "late"}});  // a second reply does nothing
  EXPECT_EQ(a.read().value_or(Json()), result_of({{"joined", true}}, 9));

  a.send({{"method", "voice.leave"}, {"id", 10}, {"params", {{"x", 1}}}});
  call = events_.take("zorv://ipc-call");
  ASSERT_TRUE(call);
  EXPECT_EQ((*call)["params"], Json::object());
  // With both a result and an error in the reply, the error decides. Its text goes to the program
  // under code 4007.
  invoke("ipc_reply", {{"id", (*call)["id"]}, {"result", {{"ignored", 1}}}, {"error", "not in a call"}});
  EXPECT_EQ(a.read().value_or(Json()), error_of(4007, "not in a call", 10));

  a.send({{"method", "voice.leave"}, {"id", 11}});
  call = events_.take("zorv://ipc-call");
  ASSERT_TRUE(call);
  // Nobody replies to this call, so the read waits until the 300 ms are over and the service
  // answers by itself.
  EXPECT_EQ(a.read().value_or(Json()), error_of(4006, "Zorv is not ready: is an account signed in?", 11));
  EXPECT_EQ(invoke("ipc_reply", {{"id", (*call)["id"]}}), nullptr);  // too late, dropped

  // The token lets a later connection in as the same program.
  Client b(socket_);
  // The client id, name and scopes come from the kept record; the connection sends nothing but the
  // token.
  EXPECT_EQ(b.call({{"method", "auth"}, {"id", 1}, {"params", {{"token", token}}}}),
            result_of({{"clientId", client_id}, {"name", "Deck"}, {"scopes", {"voice.read", "voice.join"}}}, 1));
  // The file is read right after the answer, so the time of last use has to be saved before the
  // answer is sent.
  EXPECT_NE(slurp(apps_path_).find("\"lastUsed\""), std::string::npos);
  // Only a connection that has not been let in may pair; this one came in by its token.
  EXPECT_EQ(b.call({{"method", "pair"}, {"id", 2}, {"params", {{"name", "Deck"}, {"scopes", {"voice.read"}}}}}),
            error_of(-32600, "already let in", 2));

  // Revoked from the web side: both connections hear it and are closed, the token is dead.
  EXPECT_EQ(invoke("ipc_revoke", {{"id", "nobody"}}), false);
  // Removes an event of this name left over from earlier steps, without waiting for one, so that
  // it is not mistaken for the one the revocation sends.
  events_.take("zorv://ipc-apps", 0ms);
  EXPECT_EQ(invoke("ipc_revoke", {{"id", client_id}}), true);
  Json revoked = {{"jsonrpc", "2.0"}, {"method", "auth.revoked"}, {"params", Json::object()}};
  EXPECT_EQ(a.read().value_or(Json()), revoked);
  // The notice comes through before the end because closing stops only the reading; what is queued
  // is still written.
  EXPECT_TRUE(a.ended());
  EXPECT_EQ(b.read().value_or(Json()), revoked);
  EXPECT_TRUE(b.ended());
  EXPECT_TRUE(events_.take("zorv://ipc-apps"));
  EXPECT_EQ(invoke("ipc_apps", Json::object()), Json::array());
  // The last program is gone, and the file is rewritten as an empty list, not deleted.
  EXPECT_EQ(slurp(apps_path_), "[]");
  Client c(socket_);
  EXPECT_EQ(c.call({{"method", "auth"}, {"id", 1}, {"params", {{"token", token}}}}),
            error_of(4002, "the token is not known, or was revoked: pair again", 1));
}

TEST_F(PairingFlow, RefusedProgramMustConnectAgainAndQuestionsAreLimited) {
  start();
  Client a(socket_);
  a.send(pair_request(1, {"voice.read"}));
  auto question = events_.take("zorv://ipc-pair");
  ASSERT_TRUE(question);

  // While one question is open, nobody else may ask.
  Client other(socket_);
  // Being turned away here does not use up a question: the limit is three, and the questions of a,
  // b and c below are all still admitted.
  EXPECT_EQ(other.call(pair_request(1, {"voice.read"})), error_of(4005, "another program is being asked about", 1));

  // Null instead of a list of scopes is the user's no.
  invoke("ipc_answer_pairing", {{"id", (*question)["id"]}, {"scopes", nullptr}});
  EXPECT_EQ(a.read().value_or(Json()), error_of(4003, "the user did not let the program in", 1));
  // The refusal belongs to the connection, which stays open but cannot ask again. Other requests
  // on it are answered as for any program not let in.
  EXPECT_EQ(a.call(pair_request(2, {"voice.read"})), error_of(4005, "the user said no; connect again to ask again", 2));
  EXPECT_EQ(a.call({{"method", "voice.getState"}, {"id", 3}}), error_of(4001, "pair or auth first", 3));

  // Granting only what was not asked for is no grant.
  Client b(socket_);
  b.send(pair_request(1, {"voice.read"}));
  question = events_.take("zorv://ipc-pair");
  ASSERT_TRUE(question);
  invoke("ipc_answer_pairing", {{"id", (*question)["id"]}, {"scopes", {"screenshare"}}});
  EXPECT_EQ(b.read().value_or(Json()), error_of(4003, "the user did not let the program in", 1));

  // A third question in the minute is still admitted; a fourth is not.
  Client c(socket_);
  c.send(pair_request(1, {"voice.read"}));
  question = events_.take("zorv://ipc-pair");
  ASSERT_TRUE(question);
  // An empty list has the same effect as null: a program without any scope is not let in.
  invoke("ipc_answer_pairing", {{"id", (*question)["id"]}, {"scopes", Json::array()}});
  EXPECT_EQ(c.read().value_or(Json()), error_of(4003, "the user did not let the program in", 1));
  Client d(socket_);
  // a, b and c have used up the three questions, so this one is answered at once and the user is
  // not asked.
  EXPECT_EQ(d.call(pair_request(1, {"voice.read"})), error_of(4005, "asked too often; wait a minute", 1));
  // No pairing succeeded, so the web application was told of no change and the list was never
  // saved.
  EXPECT_EQ(events_.count("zorv://ipc-apps"), 0u);
  EXPECT_FALSE(fs::exists(apps_path_));
}

TEST_F(PairingFlow, UnansweredOrAbandonedQuestionsAreClosedForTheWebApplication) {
  IpcOptions options;
  // Short, so that the first question runs out while the test waits for it.
  options.pair_wait = 300ms;
  start(std::move(options));
  Client a(socket_);
  a.send(pair_request(1, {"voice.read"}));
  auto question = events_.take("zorv://ipc-pair");
  ASSERT_TRUE(question);
  EXPECT_EQ(a.read().value_or(Json()), error_of(4003, "nobody answered in Zorv", 1));
  // The web application is told the id of the question that ended, so it can tell which one no
  // longer needs an answer.
  auto closed = events_.take("zorv://ipc-pair-closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, Json({{"id", (*question)["id"]}}));
  // An answer to a question that has run out is accepted without an error and has no effect.
  EXPECT_EQ(invoke("ipc_answer_pairing", {{"id", (*question)["id"]}, {"scopes", {"voice.read"}}}), nullptr);

  {
    // Lives only in this block. Its destructor closes the socket while the question is still open.
    Client b(socket_);
    b.send(pair_request(1, {"voice.read"}));
    question = events_.take("zorv://ipc-pair");
    ASSERT_TRUE(question);
  }  // the program goes while it is being asked about
  closed = events_.take("zorv://ipc-pair-closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, Json({{"id", (*question)["id"]}}));
}

TEST(IpcCommands, NeedTheRegisteredStateAndTypedArguments) {
  commands::Dispatcher dispatcher(nullptr);
  // The getter returns no state, as if the service had not been started.
  register_ipc_commands(dispatcher, [] { return std::shared_ptr<IpcState>(); });
  // Returns the error text, or an empty string when no answer was given by the time invoke
  // returned.
  auto run = [&](std::string command, Json args) {
    std::optional<zorv_desktop::Answer> got;
    zorv_desktop::Responder responder(command, [&](zorv_desktop::Answer a) { got = std::move(a); });
    dispatcher.invoke({.command = command, .args = std::move(args)}, responder);
    return got ? got->error : std::string();
  };
  EXPECT_EQ(run("ipc_apps", Json::object()),
            "state not managed for field `state` on command `ipc_apps`. You must call `.manage()` before using this command");
  // The state is missing here as well, yet the bad argument is what gets reported, so arguments
  // are read before the state is needed.
  EXPECT_NE(run("ipc_answer_pairing", {{"id", "x"}}).find("invalid args `id` for command `ipc_answer_pairing`"),
            std::string::npos);
  EXPECT_NE(run("ipc_revoke", Json::object()).find("missing required key id"), std::string::npos);
}

}  // namespace
}  // namespace zorv_lib::ipc::testing

namespace zorv_lib::ipc::testing {
namespace {

TEST_F(PairingFlow, SixtyFourRequestsRunAtOnceAndTheNextWaitsUnread) {
  IpcOptions options;
  // Long enough that no call runs out during the test; a timeout would free a place and let the
  // greeting through early.
  options.call_wait = 60s;
  start(std::move(options));
  {
    // Enters a program directly, without a pairing. The server is already running, so the list
    // needs its mutex. Only the hash is stored, while the auth below sends the token itself.
    std::lock_guard lock(state_->apps_mutex);
    state_->apps.list.push_back(
        {.id = "00000000000000aa", .name = "Deck", .scopes = {"voice.join"}, .created = 1, .token_hash = token_hash("zorv_t")});
  }
  Client a(socket_);
  ASSERT_EQ(a.call({{"method", "auth"}, {"id", 0}, {"params", {{"token", "zorv_t"}}}})["result"]["clientId"],
            "00000000000000aa");

  std::string lines;
  // All 65 lines go out in one piece, so the greeting is already waiting at the server when the
  // limit is reached.
  for (int id = 1; id <= 64; ++id) lines += Json{{"method", "voice.leave"}, {"id", id}}.dump() + "\n";
  lines += Json{{"method", "hello"}, {"id", 100}}.dump() + "\n";
  ASSERT_TRUE(a.send_raw(lines));
  std::vector<Json> calls;
  for (int i = 0; i < 64; ++i) {
    // Taking all 64 calls without replying to any of them shows that they run at the same time.
    auto call = events_.take("zorv://ipc-call");
    ASSERT_TRUE(call) << i;
    calls.push_back(*call);
  }
  // The greeting waits behind the 64 forwarded calls, unread.
  EXPECT_FALSE(a.read_line(200ms));
  // One reply frees one place. The service can then read the next line, so two answers follow: the
  // one for this call and the greeting.
  invoke("ipc_reply", {{"id", calls[10]["id"]}, {"result", "left"}});
  auto first = a.read();
  auto second = a.read();
  ASSERT_TRUE(first && second);
  // Calls start in any order, so which request this was is not known here.
  EXPECT_EQ((*first)["result"], "left");
  EXPECT_NE((*first)["id"], 100);
  EXPECT_EQ((*second)["id"], 100);
  // This includes the call answered above, for which a second reply does nothing, so 64 replies
  // bring 63 answers.
  for (auto& call : calls) invoke("ipc_reply", {{"id", call["id"]}});
  for (int i = 0; i < 63; ++i) EXPECT_TRUE(a.read()) << i;
}

}  // namespace
}  // namespace zorv_lib::ipc::testing

namespace zorv_lib::ipc::testing {
namespace {

// Pairs a new connection, granting `scopes`; the answer's result.
Json pair_with(Events& events, Client& client, Json scopes, const std::function<Json(std::string, Json)>& invoke) {
  // The same scopes are asked for and granted, so the result holds exactly these. The client must
  // be new, since the answer is taken to be its next line.
  client.send({{"method", "pair"}, {"id", 1}, {"params", {{"name", "Deck"}, {"scopes", scopes}}}});
  auto question = events.take("zorv://ipc-pair");
  // Returns a text and not an object, so a caller's check for "token" fails cleanly.
  if (!question) return Json("no question");
  invoke("ipc_answer_pairing", {{"id", (*question)["id"]}, {"scopes", scopes}});
  return client.read().value_or(Json())["result"];
}

TEST_F(PairingFlow, TwoPairingsKeepTheirOrderAndEachFollowsItsOwnTopics) {
  start();
  auto call = [this](std::string command, Json args) { return invoke(std::move(command), std::move(args)); };
  Client a(socket_), b(socket_);
  // The pairings run one after the other because only one question can be open at a time.
  auto first = pair_with(events_, a, {"notifications.read"}, call);
  auto second = pair_with(events_, b, {"voice.read"}, call);
  ASSERT_TRUE(first.contains("token") && second.contains("token"));
  EXPECT_NE(first["clientId"], second["clientId"]);
  EXPECT_NE(first["token"], second["token"]);
  auto listed = invoke("ipc_apps", Json::object());
  ASSERT_EQ(listed.size(), 2u);
  // The list keeps the order of pairing.
  EXPECT_EQ(listed[0]["id"], first["clientId"]);
  EXPECT_EQ(listed[1]["id"], second["clientId"]);

  EXPECT_EQ(a.call({{"method", "notifications.subscribe"}, {"id", 2}}), result_of({{"unread", 0}}, 2));
  EXPECT_EQ(b.call({{"method", "voice.subscribe"}, {"id", 2}})["id"], 2);
  // Leaves out the voice state, so only the notifications change and only their subscriber hears
  // of it.
  invoke("ipc_state", {{"notifications", {{"unread", 2}}}});
  EXPECT_EQ(a.read().value_or(Json()),
            (Json{{"jsonrpc", "2.0"}, {"method", "notifications.state"}, {"params", {{"unread", 2}}}}));
  // Had the notification reached b as well, this call would have read it first.
  EXPECT_EQ(b.call({{"method", "voice.getState"}, {"id", 3}})["id"], 3);  // nothing came before it

  // The other program's token switches the connection to that program and its scopes.
  EXPECT_EQ(a.call({{"method", "auth"}, {"id", 4}, {"params", {{"token", second["token"]}}}})["result"]["clientId"],
            second["clientId"]);
  // The scopes are replaced, not added up: this connection could read notifications until the auth
  // with the other token.
  EXPECT_EQ(a.call({{"method", "notifications.getState"}, {"id", 5}}),
            error_of(4004, "notifications.getState needs the scope notifications.read", 5));
  // In return it now has voice.read, which it did not have before.
  EXPECT_EQ(a.call({{"method", "voice.getState"}, {"id", 6}})["id"], 6);
}

}  // namespace
}  // namespace zorv_lib::ipc::testing
