// Desktop notices against the stand-in notification service on a private session bus: what
// the service receives, a click coming back, and no service at all.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <functional>
#include <memory>
#include <optional>

#include "keyring_session.h"
#include "zorv_desktop/notifications.h"

namespace {

using zorv_desktop::DesktopNotifications;

// Bus replies and child output arrive as Qt events, so waiting has to keep the event loop running.
// The condition is evaluated again at the end, so it must be repeatable, and something that came
// true in the last slice still counts.
bool spin_until(const std::function<bool()>& done, int ms = 10'000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

// The stand-in service as a child process: its notices as JSON objects.
class Service {
 public:
  explicit Service(bool markup) {
    // Passes the child's error output through to the test's own, so the buffer holds only its
    // standard output.
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(ZORV_NOTIFICATION_HOST, markup ? QStringList{"--markup"} : QStringList{});
    // If the child does not report within ten seconds, ready_ stays false and the test can stop at
    // its own assertion.
    ready_ = spin_until([&] { return lines_().contains("ready"); });
  }
  // Waits for the process to end, so that the next Service, such as the second round of a loop,
  // does not start beside the old one.
  ~Service() {
    process_.kill();
    process_.waitForFinished(5000);
  }
  bool ready() const { return ready_; }
  // Takes one JSON line out of the buffer and leaves other lines, such as "ready", in place. Gives
  // nothing if no notice arrives in time.
  std::optional<QJsonObject> notice() {
    if (!spin_until([&] { return lines_().contains("{"); })) return std::nullopt;
    auto line = take_line([](const QByteArray& l) { return l.startsWith("{"); });
    return QJsonDocument::fromJson(line).object();
  }
  void click(std::uint32_t id) {
    process_.write(QByteArray("click ") + QByteArray::number(id) + "\n");
    spin_until([&] { return lines_().contains("clicked"); });
  }

 private:
  // Text stays in the buffer until take_line removes it, so output read earlier is still found by
  // later searches.
  QByteArray lines_() {
    buffer_ += process_.readAllStandardOutput();
    return buffer_;
  }
  QByteArray take_line(const std::function<bool(const QByteArray&)>& wanted) {
    for (auto& line : buffer_.split('\n'))
      if (wanted(line)) {
        // The extra 1 removes the newline as well. Changing the buffer inside the loop works
        // because the loop walks the separate list made by split, and the function returns right
        // after.
        buffer_.replace(buffer_.indexOf(line), line.size() + 1, "");
        return line;
      }
    return {};
  }

  QProcess process_;
  QByteArray buffer_;
  bool ready_ = false;
};

// The bus and the application are shared by all tests of the suite and torn down in reverse order.
class DesktopNotices : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus_ = new zorv_platform::credentials::testing::KeyringSession(false);
    // QCoreApplication keeps referring to argc and argv for as long as it lives, so they are
    // static and not locals of this function.
    static int argc = 1;
    static char arg0[] = "desktop_notifications_test";
    static char* argv[] = {arg0, nullptr};
    app_ = new QCoreApplication(argc, argv);
  }
  static void TearDownTestSuite() {
    delete app_;
    delete bus_;
  }

  static zorv_desktop::NotificationIdentity identity() {
    // The icon is 2 wide and 3 high with 4 bytes per pixel, 24 bytes in all. The unequal sides
    // make a swap of width and height visible in the test.
    return {.app_name = "Zorv", .desktop_entry = "app.zorv.client",
            .icon = zorv_desktop::NotificationIcon{std::vector<std::uint8_t>(2 * 3 * 4, 0xff), 2, 3}};
  }

  // Shows one notice and waits for the service's answer.
  static std::expected<std::uint32_t, std::string> show(DesktopNotifications& notices, const std::string& body) {
    // The outer optional says whether the callback ran, the inner expected how the notice fared. A
    // timeout becomes an error of its own, "no answer".
    std::optional<std::expected<std::uint32_t, std::string>> answer;
    notices.show("Tea time", body, [&](auto id) { answer = id; });
    spin_until([&] { return answer.has_value(); });
    if (!answer) return std::unexpected(std::string("no answer"));
    return *answer;
  }

  static inline zorv_platform::credentials::testing::KeyringSession* bus_ = nullptr;
  static inline QCoreApplication* app_ = nullptr;
};

TEST_F(DesktopNotices, TheServiceGetsNameIconAndText) {
  ASSERT_TRUE(bus_->ready());
  struct Case {
    bool markup;
    std::string body;
    QString received;
  };
  // A service that reads markup gets the sender's text escaped, so it shows as written and
  // loads nothing; one that does not gets it as it is.
  const Case cases[] = {
      {false, "Bob: <b>hi</b> & <img src=\"http://x/y.png\">", "Bob: <b>hi</b> & <img src=\"http://x/y.png\">"},
      {true, "Bob: <b>hi</b> & <img src=\"http://x/y.png\">",
       "Bob: &lt;b&gt;hi&lt;/b&gt; &amp; &lt;img src=&quot;http://x/y.png&quot;&gt;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.markup ? "markup" : "plain");
    Service service(c.markup);
    ASSERT_TRUE(service.ready());
    // Made anew for each service, so nothing this object learned about the plain one carries over
    // to the one with markup.
    DesktopNotifications notices(identity());
    auto id = show(notices, c.body);
    ASSERT_TRUE(id) << id.error();
    auto notice = service.notice();
    ASSERT_TRUE(notice);
    // The number handed to the callback must be the one the service gave the notice, as clicks are
    // matched by it.
    EXPECT_EQ((*notice)["id"].toInt(), static_cast<int>(*id));
    EXPECT_EQ((*notice)["app"].toString(), "Zorv");
    EXPECT_EQ((*notice)["title"].toString(), "Tea time");
    EXPECT_EQ((*notice)["body"].toString(), c.received);
    EXPECT_EQ((*notice)["desktopEntry"].toString(), "app.zorv.client");
    EXPECT_EQ((*notice)["image"].toVariant().toList(), (QVariantList{2, 3}));
  }
}

TEST_F(DesktopNotices, AClickComesBackOnlyForOwnNotices) {
  Service service(false);
  ASSERT_TRUE(service.ready());
  DesktopNotifications notices(identity());
  std::vector<std::uint32_t> clicked, closed;
  notices.on_activated([&](std::uint32_t id) { clicked.push_back(id); });
  notices.on_closed([&](std::uint32_t id) { closed.push_back(id); });
  auto id = show(notices, "hello");
  ASSERT_TRUE(id) << id.error();
  // Sent first, so that if it were let through, clicked would hold two entries, for example 101
  // and 1, and the comparison with a single id would fail.
  service.click(*id + 100);  // not one of ours
  service.click(*id);
  // Waits for the close, which must be reported as well as the click.
  ASSERT_TRUE(spin_until([&] { return !closed.empty(); }));
  EXPECT_EQ(clicked, std::vector<std::uint32_t>{*id});
  EXPECT_EQ(closed, std::vector<std::uint32_t>{*id});
}

// No Service is started here, and those of other tests end with their own scope.
TEST_F(DesktopNotices, WithoutAServiceItSaysSo) {
  DesktopNotifications notices(identity());
  std::optional<bool> available;
  notices.probe([&](bool a) { available = a; });
  // Waits for an answer of either kind, so "not available" has to be reported through the callback
  // and not by silence.
  ASSERT_TRUE(spin_until([&] { return available.has_value(); }));
  EXPECT_FALSE(*available);
  auto id = show(notices, "hello");
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().starts_with("no notification service answers on this desktop")) << id.error();
}

}  // namespace
