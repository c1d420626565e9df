// The service as another program meets it on the socket: messages, errors, limits and
// who may connect.
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "ipc/tests/ipc_test_kit.h"

namespace zorv_lib::ipc::testing {
namespace {

// What hello answers before any pairing. The scopes stand in the same order as in the error for an
// unknown scope.
const Json kHello = {{"app", "zorv"},
                     {"protocol", 1},
                     {"scopes", {"voice.read", "voice.mute", "voice.join", "screenshare", "notifications.read"}},
                     {"version", "9.9.9"}};

using PipeService = ServedPipe;

TEST_F(PipeService, AnswersRequestsAndTheirErrorsOnOneConnection) {
  start();
  Client c(socket_);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send_raw("{\"jsonrpc\":\"2.0\",\"method\":\"hello\",\"id\":7}\n"));
  auto line = c.read_line();
  ASSERT_TRUE(line);
  // Compared as raw text, since a parsed answer would not show the order of the keys or the
  // spacing.
  EXPECT_TRUE(line->starts_with(R"({"id":7,"jsonrpc":"2.0","result":{"app":"zorv",)")) << *line;

  // One entry may send several lines yet expect one answer: a request without an id and a blank
  // line get none, while an id of null is answered. Bad params without an id stay unanswered too,
  // so only the request with id 5 is answered in that entry.
  struct Case {
    std::string sent;
    Json answer;
  } cases[] = {
      {"{\"method\":\"hello\",\"id\":8}\r\n", result_of(kHello, 8)},
      {"{\"method\":\"hello\"}\n \t\n{\"method\":\"hello\",\"id\":null}\n", result_of(kHello, nullptr)},
      {"{\"method\":\"hello\",\"id\":[1,\"a\"]}\n", result_of(kHello, Json::array({1, "a"}))},
      {"{oops\n", error_of(-32700, "not JSON", nullptr)},
      {"\v\n", error_of(-32700, "not JSON", nullptr)},
      {"[{\"method\":\"hello\",\"id\":1}]\n", error_of(-32600, "no method", nullptr)},
      {"{\"id\":4,\"method\":5}\n", error_of(-32600, "no method", 4)},
      {"{\"method\":\"hello\",\"params\":3}\n{\"id\":5,\"method\":\"hello\",\"params\":[1,2]}\n",
       error_of(-32602, "params are an object, or left out", 5)},
      {"{\"id\":6,\"method\":\"voice.read\"}\n", error_of(-32601, "there is no method voice.read", 6)},
      {"{\"id\":9,\"method\":\"voice.getState\"}\n", error_of(4001, "pair or auth first", 9)},
      {"{\"id\":10,\"method\":\"auth\",\"params\":{\"token\":5}}\n", error_of(-32602, "a token is needed", 10)},
      {"{\"id\":11,\"method\":\"auth\",\"params\":{\"token\":\"zorv_wrong\"}}\n",
       error_of(4002, "the token is not known, or was revoked: pair again", 11)},
      {"{\"id\":12,\"method\":\"pair\",\"params\":{\"name\":\" \"}}\n",
       error_of(-32602, "a name of 1 to 48 characters is needed", 12)},
      {"{\"id\":13,\"method\":\"pair\",\"params\":{\"name\":\"Deck\",\"icon\":\"data:image/png;base64,\"}}\n",
       error_of(-32602, "the icon is to be a small PNG, as a data: address", 13)},
      {"{\"id\":14,\"method\":\"pair\",\"params\":{\"name\":\"Deck\",\"scopes\":[\"admin\"]}}\n",
       error_of(-32602,
                R"(ask for one or more of ["voice.read", "voice.mute", "voice.join", "screenshare", "notifications.read"])",
                14)},
  };
  // The entries share one connection, so an error must leave it usable, and a surplus answer would
  // be read as the next entry's and fail there.
  for (const auto& c2 : cases) {
    ASSERT_TRUE(c.send_raw(c2.sent));
    EXPECT_EQ(c.read().value_or(Json("nothing")), c2.answer) << c2.sent;
  }
  // The last message may come without its line feed before the program closes its end.
  ASSERT_TRUE(c.send_raw("{\"method\":\"hello\",\"id\":\"last\"}"));
  ::shutdown(c.fd(), SHUT_WR);
  // Only the sending half is closed, so the answer can still arrive; the end of input stands in
  // for the missing line feed.
  EXPECT_EQ(c.read().value_or(Json()), result_of(kHello, "last"));
  EXPECT_TRUE(c.ended());
}

TEST_F(PipeService, LineLimitEndsOnlyTheConnectionThatBrokeIt) {
  start();
  Client other(socket_);
  Client c(socket_);
  // Fills the pad so the whole message, line feed included, has the given size; total must be at
  // least the length of head and tail together, or the subtraction wraps.
  auto hello_of_size = [](std::size_t total) {
    std::string head = R"({"method":"hello","id":1,"pad":")";
    std::string tail = "\"}\n";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  auto exact = hello_of_size(65'536);
  ASSERT_EQ(exact.size(), 65'536u);
  ASSERT_TRUE(c.send_raw(exact));
  EXPECT_EQ(c.read().value_or(Json()), result_of(kHello, 1));

  ASSERT_TRUE(c.send_raw(hello_of_size(65'537)));
  EXPECT_EQ(c.read().value_or(Json()), error_of(-32600, "message too long", nullptr));
  EXPECT_TRUE(c.ended());
  EXPECT_EQ(other.call({{"method", "hello"}, {"id", 2}}), result_of(kHello, 2));

  // A line that never ends is cut off at the limit, not buffered.
  Client endless(socket_);
  std::string chunk(1 << 16, 'y');
  // Up to 262,144 bytes go out with no line feed. A failed send just ends the loop, because the
  // service may close the connection while chunks are still being sent.
  for (int i = 0; i < 4 && endless.send_raw(chunk); ++i) {
  }
  EXPECT_EQ(endless.read().value_or(Json()), error_of(-32600, "message too long", nullptr));
  EXPECT_TRUE(endless.ended());
}

TEST_F(PipeService, AProgramThatNeverReadsIsDroppedAndOthersGoOn) {
  IpcOptions options;
  options.max_queued_bytes = 64 << 10;
  start(std::move(options));
  Client other(socket_);
  Client silent(socket_);
  ASSERT_EQ(other.call({{"method", "hello"}, {"id", 1}}), result_of(kHello, 1));

  // Requests keep coming, answers are never read: the socket buffers fill, then the queue.
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    std::string batch;
    // The line feed is a separate literal because a raw string would keep the backslash and the n
    // as two characters.
    for (int i = 0; i < 200; ++i) batch += R"({"method":"hello","id":1})" "\n";
    // Ends when a send fails, as it does once the service has dropped the connection, or when the
    // test sets stop.
    while (!stop && silent.send_raw(batch)) {
    }
  });
  bool dropped = false;
  // Polls for about 15 seconds at most until one connection is left; the call after the join shows
  // that the one left is other.
  for (int i = 0; i < 3000 && !dropped; ++i) {
    dropped = connection_count() == 1;
    std::this_thread::sleep_for(5ms);
  }
  stop = true;
  flood.join();
  EXPECT_TRUE(dropped);
  EXPECT_EQ(other.call({{"method", "hello"}, {"id", 2}}), result_of(kHello, 2));
}

TEST_F(PipeService, ProgramsOfOtherUsersAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  start();
  auto run_as_nobody = [&](const std::string& script) {
    // The script sits between single quotes in a shell command, so it must not contain one itself.
    std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c '" + script + "' " +
                          socket_.string();
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  // Exit codes tell where the client was stopped: 3 when connect is denied, 4 when the connection
  // ends, fails or stays silent for five seconds, and 5 when bytes come back.
  const std::string client =
      "import socket,sys\n"
      "s=socket.socket(socket.AF_UNIX)\n"
      "try: s.connect(sys.argv[1])\n"
      "except PermissionError: sys.exit(3)\n"
      "s.settimeout(5)\n"
      "try: s.sendall(b\"{\\\"method\\\":\\\"hello\\\",\\\"id\\\":1}\\n\")\n"
      "except OSError: sys.exit(4)\n"
      "try: data=s.recv(100)\n"
      "except OSError: sys.exit(4)\n"
      "sys.exit(4 if data==b\"\" else 5)\n";
  // The folder and the socket keep others out already.
  EXPECT_EQ(run_as_nobody(client), 3);
  // With both opened up, the uid check still refuses before reading a byte.
  ::chmod(runtime_dir_.path.c_str(), 0711);
  ::chmod(socket_.c_str(), 0666);
  // Connecting now succeeds, so the refusal shows as 4 instead of 3.
  EXPECT_EQ(run_as_nobody(client), 4);
  EXPECT_EQ(connection_count(), 0u);

  Client mine(socket_);
  EXPECT_EQ(mine.call({{"method", "hello"}, {"id", 1}}), result_of(kHello, 1));
}

TEST_F(PipeService, DeeplyNestedValuesDoNotTakeTheServiceDown) {
  start();
  Client c(socket_);
  // 32,000 brackets each way make a message of 64,025 bytes, under the 65,536 limit, so the depth
  // draws the error and not the length.
  std::string depth(32'000, '[');
  ASSERT_TRUE(c.send_raw(R"({"method":"hello","id":)" + depth + std::string(32'000, ']') + "}\n"));
  EXPECT_EQ(c.read().value_or(Json()), error_of(-32700, "not JSON", nullptr));
  Client other(socket_);
  EXPECT_EQ(other.call({{"method", "hello"}, {"id", 1}}), result_of(kHello, 1));
}

TEST_F(PipeService, ASecondServerLeavesTheLiveSocketAlone) {
  start();
  auto second = runtime_->spawn(pipe_server(state_, socket_), "second");
  // Returns only once the second server has ended, so one that went on serving would hang the test
  // here.
  auto ended = second.join_blocking();
  EXPECT_TRUE(ended.has_value());
  Client c(socket_);
  EXPECT_EQ(c.call({{"method", "hello"}, {"id", 1}}), result_of(kHello, 1));
}

TEST(PipeName, UserPartKeepsLettersDigitsAndThreeMarks) {
  EXPECT_EQ(pipe_user_part("B\u00fcro PC"), "B\u00fcroPC");
  EXPECT_EQ(pipe_user_part("j.doe@corp"), "j.doecorp");
  // Letters are not limited to ASCII: the Cyrillic one stays, while the dollar sign, backslash and
  // quote go.
  EXPECT_EQ(pipe_user_part("a_b-c$\\'\u0416"), "a_b-c\u0416");
  // One invalid UTF-8 byte empties the whole result, valid letters included.
  EXPECT_EQ(pipe_user_part("bad\xFF"), "");
  EXPECT_EQ(pipe_user_part(nullptr), "");
}

}  // namespace
}  // namespace zorv_lib::ipc::testing
