// What the service writes to the log: where it serves, why it cannot, what it did with a
// damaged file; and never a token, even at the most verbose level.
#include <spdlog/sinks/base_sink.h>

#include <fstream>
#include <condition_variable>
#include <mutex>

#include "ipc/service.h"
#include "ipc/tests/ipc_test_kit.h"
#include "zorv_rt/log_control.h"

namespace zorv_lib::ipc::testing {
namespace {

// The formatted lines, readable while the service's threads write more.
class TextSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Returns a copy made under the mutex that base_sink holds while a line is written.
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // Whether `line` was written within `limit`: the server writes on a task of its own.
  bool wait_for(const std::string& line, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    // Looks through everything logged so far, so a line written before the call counts too.
    // Waiting on the sink's own mutex means that no line can slip in between the check and the
    // wait.
    return written_.wait_for(lock, limit, [&] { return text_.find(line) != std::string::npos; });
  }

 private:
  // base_sink calls this with mutex_ already held. Locking it again here would deadlock, as
  // std::mutex is not recursive.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    text_.append(line.data(), line.size());
    written_.notify_all();
  }
  void flush_() override {}
  std::string text_;
  std::condition_variable written_;
};

class LoggedPipe : public ServedPipe {
 protected:
  // Runs before the test body, so the sink is in place when start() spawns the server. The pattern
  // gives level, logger name and text, which is the shape the expected lines have.
  void SetUp() override {
    sink_ = std::make_shared<TextSink>();
    sink_->set_pattern("%l %n: %v");
    zorv_rt::set_log_sink(sink_);
    zorv_rt::apply_log_filter(zorv_rt::parse_log_filter("trace").filter);
  }
  void TearDown() override {
    // The runtime stops first, so the service's threads are done before the sink is taken away.
    // Sink and filter are then reset for the tests that follow.
    ServedPipe::TearDown();
    zorv_rt::set_log_sink(nullptr);
    zorv_rt::apply_log_filter(zorv_rt::parse_log_filter("").filter);
  }
  std::string logged() { return sink_->text(); }

  std::shared_ptr<TextSink> sink_;
};

TEST_F(LoggedPipe, SaysWhereItServesAndWhyASecondServerCannot) {
  start();
  // The same path a second time. Joining waits until this server has given up, so its warning can
  // be looked up directly, while the first server's line may still need waiting for.
  auto second = runtime_->spawn(pipe_server(state_, socket_), "second");
  (void)second.join_blocking();
  EXPECT_TRUE(sink_->wait_for("info zorv_lib::ipc::transport::unix: other programs reach Zorv at " + socket_.string()))
      << logged();
  auto text = logged();
  EXPECT_NE(text.find("warning zorv_lib::ipc: other programs cannot reach Zorv: another process already serves " +
                      socket_.string()),
            std::string::npos)
      << text;
}

TEST_F(LoggedPipe, TellsWhereADamagedFileWent) {
  TempFolder data;
  // The only record has a number as its id, so none is kept. The expected line stops at "damaged-"
  // because the rest of the name varies.
  std::ofstream(data.path / "connected-apps.json") << "[{\"id\": 1}]";
  auto apps = load_apps_file(data.path);
  EXPECT_TRUE(apps.list.empty());
  auto text = logged();
  EXPECT_NE(text.find("warning zorv_lib::ipc::auth: connected-apps.json could not be read whole: kept 0 programs, the "
                      "file was moved to " +
                      (data.path / "connected-apps.json.damaged-").string()),
            std::string::npos)
      << text;
}

// The filter is at trace here. The token passes through a pairing, a good auth and a failed one
// with a letter appended, so a log line on each of these paths would show it.
TEST_F(LoggedPipe, TokensNeverReachTheLog) {
  start();
  Client a(socket_);
  a.send({{"method", "pair"}, {"id", 1}, {"params", {{"name", "Deck"}, {"scopes", {"voice.read"}}}}});
  auto question = events_.take("zorv://ipc-pair");
  ASSERT_TRUE(question);
  invoke("ipc_answer_pairing", {{"id", (*question)["id"]}, {"scopes", {"voice.read"}}});
  auto token = a.read().value_or(Json())["result"]["token"].get<std::string>();
  Client b(socket_);
  EXPECT_EQ(b.call({{"method", "auth"}, {"id", 1}, {"params", {{"token", token}}}})["id"], 1);
  EXPECT_EQ(b.call({{"method", "auth"}, {"id", 2}, {"params", {{"token", token + "x"}}}})["error"]["code"], 4002);
  EXPECT_EQ(invoke("ipc_revoke", {{"id", "none"}}), false);
  auto text = logged();
  EXPECT_EQ(text.find(token), std::string::npos) << text;
  // Leaves off the first five characters, so a line holding the token without its beginning is
  // found as well.
  EXPECT_EQ(text.find(token.substr(5)), std::string::npos);
}

}  // namespace
}  // namespace zorv_lib::ipc::testing
