/*
 * Checks the text side of the protocol without a socket. Lines go through the request parser, and
 * each outcome is flattened into one string, so a single table covers accepted requests, answered
 * errors and unanswered ones. Further tests pin down the nesting limit, what counts as a blank
 * line, and the exact bytes of responses and notifications. The last one checks which scope a
 * method needs and how its params are cleaned before use.
 */
#include "ipc/messages.h"

#include <gtest/gtest.h>

#include "ipc/methods.h"

namespace zorv_lib::ipc {
namespace {

// There are three outcomes: a request with its method, params and id; an error that gets no answer
// because the parser gave no id; and an error written as the response a client would receive.
std::string answer_of(std::string_view line) {
  auto request = parse_rpc_request(line);
  if (request) return "request " + request->method + " " + request->params.dump() + " " + (request->id ? request->id->dump() : "none");
  if (!request.error().id) return "unanswered " + std::to_string(request.error().error.code);
  return write_rpc_response(*request.error().id, std::unexpected(request.error().error));
}

// A missing id and a null id differ: the first prints as "none", the second is an id like any
// other. Missing or null params become an empty object. Bad params in a request without an id get
// no answer, while text that is not JSON is answered with a null id, since none could be read.
TEST(RpcMessages, RequestsAndTheirErrors) {
  struct Case {
    const char* line;
    const char* expected;
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"hello","id":7})", R"(request hello {} 7)"},
      {"{\"method\":\"hello\",\"id\":7}\r", R"(request hello {} 7)"},
      {R"({"method":"hello"})", "request hello {} none"},
      {R"({"method":"hello","id":null})", "request hello {} null"},
      {R"({"method":"hello","id":3.5,"params":null})", "request hello {} 3.5"},
      {R"({"method":"hello","id":[1,{"b":2,"a":1}],"params":{"x":1}})", R"(request hello {"x":1} [1,{"a":1,"b":2}])"},
      {R"([{"method":"hello","id":1}])", R"({"error":{"code":-32600,"message":"no method"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":5})", R"({"error":{"code":-32600,"message":"no method"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":4})", R"({"error":{"code":-32600,"message":"no method"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":"hello","params":[1,2]})",
       R"({"error":{"code":-32602,"message":"params are an object, or left out"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"method":"hello","params":3})", "unanswered -32602"},
      {"\v", R"({"error":{"code":-32700,"message":"not JSON"},"id":null,"jsonrpc":"2.0"})"},
      {"\xEF\xBB\xBF{\"method\":\"hello\"}", R"({"error":{"code":-32700,"message":"not JSON"},"id":null,"jsonrpc":"2.0"})"},
      {"{\"method\":\"h\xFF\"}", R"({"error":{"code":-32700,"message":"not JSON"},"id":null,"jsonrpc":"2.0"})"},
      {"{\"method\":\"hello\"} {}", R"({"error":{"code":-32700,"message":"not JSON"},"id":null,"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_of(c.line), c.expected) << c.line;
}

// The object around the id is a level too. With kMaxDepth - 1 lists inside it the line is exactly
// kMaxDepth deep and passes; with kMaxDepth + 1 lists it is two levels deeper and is refused just
// like text that is not JSON.
TEST(RpcMessages, NestingHasALimit) {
  auto nested = [](int depth) {
    return R"({"method":"hello","id":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(parse_rpc_request(nested(kMaxDepth - 1)));
  auto deep = parse_rpc_request(nested(kMaxDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().error, rpc_error(-32700, "not JSON"));
}

TEST(RpcMessages, BlankLines) {
  EXPECT_TRUE(is_blank_line(" \t\r\f "));
  EXPECT_TRUE(is_blank_line(""));
  // The C library counts a vertical tab as white space, but here it makes the line a message,
  // which the parser then answers with "not JSON".
  EXPECT_FALSE(is_blank_line("\v"));
  // Built by length, because a literal "\0" would arrive as an empty string and so as a blank
  // line.
  EXPECT_FALSE(is_blank_line(std::string(1, '\0')));
}

TEST(RpcMessages, WrittenKeysAreSortedAtEveryLevel) {
  // The keys are given out of order on purpose: name comes first here and clientId first in the
  // output.
  Json result = {{"name", "Deck"}, {"clientId", "ab"}, {"scopes", Json::array({"voice.read"})}};
  EXPECT_EQ(write_rpc_response(Json("x"), result),
            R"({"id":"x","jsonrpc":"2.0","result":{"clientId":"ab","name":"Deck","scopes":["voice.read"]}})");
  EXPECT_EQ(encode_rpc_notification("auth.revoked", Json::object()), R"({"jsonrpc":"2.0","method":"auth.revoked","params":{}})");
  // The line break comes out escaped, which keeps a message on one line.
  EXPECT_EQ(dump_compact(Json("a\nb")), R"("a\nb")");
}

TEST(RpcMethods, ScopesAndParams) {
  // voice.read is the name of a scope and not of a method. hello, in contrast, is a known method
  // that needs no scope, so the two answers have to be kept apart.
  EXPECT_FALSE(scope_of_method("voice.read").known);
  EXPECT_FALSE(scope_of_method("notifications.read").known);
  EXPECT_TRUE(scope_of_method("hello").known);
  EXPECT_FALSE(scope_of_method("hello").scope);
  EXPECT_EQ(scope_of_method("voice.setDeafened").scope, "voice.mute");
  EXPECT_EQ(scope_of_method("screenshare.stop").scope, "screenshare");

  // Each call also passes an unknown key; the result holding only roomId shows that unknown keys
  // are dropped.
  auto room = [](Json id) { return check_method_params("voice.join", Json{{"roomId", id}, {"extra", 1}}); };
  EXPECT_EQ(*room("!"), Json({{"roomId", "!"}}));
  // The limit counts the "!": with 254 letters the id is 255 characters long and passes, with 255
  // letters it is 256 and is refused.
  EXPECT_TRUE(room("!" + std::string(254, 'a')));
  auto too_long = room("!" + std::string(255, 'a'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), rpc_error(-32602, "roomId is the id of a room: !…"));
  EXPECT_FALSE(room(5));
  EXPECT_FALSE(room(""));
  EXPECT_FALSE(room("#room"));
  EXPECT_FALSE(check_method_params("voice.join", Json::object()));

  // Null counts as left out. The key is then absent from the result, which stands for a toggle.
  EXPECT_EQ(*check_method_params("voice.setMuted", Json{{"muted", nullptr}}), Json::object());
  EXPECT_EQ(*check_method_params("voice.setMuted", Json::object()), Json::object());
  EXPECT_EQ(*check_method_params("voice.setDeafened", Json{{"deafened", true}}), Json({{"deafened", true}}));
  EXPECT_EQ(check_method_params("voice.setMuted", Json{{"muted", "yes"}}).error(),
            rpc_error(-32602, "muted is true or false, or left out to toggle"));
  // A method without params accepts an object with unknown keys and passes on an empty one.
  EXPECT_EQ(*check_method_params("voice.leave", Json{{"x", 1}}), Json::object());
}

}  // namespace
}  // namespace zorv_lib::ipc
