// The web login window against a loopback HTTPS page that sets cookies and hands back.
#include "web_login/web_login.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "livekit_test/test_pki.h"
#include "support/stub_homeserver.h"
#include "web_login/login_window.h"
#include "web_login/oidc_callback.h"

namespace zorv_lib::web_login {
namespace {

using zorv_desktop::Answer;
using zorv_test::StubAnswer;
using zorv_test::StubHomeserver;
using zorv_test::StubRequest;

// The application is created on the first call and is never deleted, so it outlives each fixture.
// `argc` and `argv` are static because QApplication keeps references to them for as long as it
// exists.
QApplication& app() {
  static int argc = 1;
  static char arg0[] = "web_login_test";
  static char* argv[] = {arg0, nullptr};
  static QApplication* a = [] {
    // Qt takes this attribute into account only if it is set before the application object is
    // constructed.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    return new QApplication(argc, argv);
  }();
  return *a;
}

// One certificate and key are generated per process and shared by the servers of all fixtures.
const livekit_test::TestPki& pki() {
  static auto p = livekit_test::TestPki::generate();
  return p;
}

// The hand-back of the login scripts, with what the page could see of the program.
std::string hand_back_script(std::string_view fragment_expression) {
  // The script acts only on the login page itself, so it does nothing on the address it hands back
  // to. `fragment_expression` is pasted in as JavaScript and evaluated when the timer fires, so it
  // can use `seen`, and a plain string needs its own quotes inside the argument. Doubled braces
  // are literal braces for fmt; the two single pairs take the host and the expression.
  return fmt::format(R"(
    if (location.hostname === 'localhost' && location.pathname === '/login')
      addEventListener('DOMContentLoaded', () => setTimeout(() => {{
        const seen = {{step: 'done', bridge: typeof window.__ZORV__,
                      transport: typeof (window.qt && window.qt.webChannelTransport)}};
        location.href = 'https://{}/' + {};
      }}, 100));)",
                     kHandBackHost, fragment_expression);
}

// The dispatcher runs its tasks in place, while the commands get a runner that queues tasks on the
// Qt event loop. Queued tasks therefore run only while a test pumps events through `spin_until`,
// so a test that just looks at its answer without spinning would miss them.
class WebLoginTest : public ::testing::Test {
 protected:
  WebLoginTest()
      : server_(zorv_test::StubTls{pki().server_certificate_pem, pki().server_key_pem}, [](const StubRequest&) {
          // Every request gets the same page and the same cookie. HttpOnly hides the cookie from
          // the page's script, so an `abc123` in a result cannot have come from the script.
          return StubAnswer{.status = 200,
                            .content_type = "text/html",
                            .body = "<!doctype html><title>Sign in</title><p>sign in",
                            .location = {},
                            .headers = {{"Set-Cookie", "sid=abc123; Path=/; Secure; HttpOnly"}}};
        }) {
    app();
    register_commands(dispatcher_, [](std::function<void()> task) {
      QMetaObject::invokeMethod(qApp, std::move(task), Qt::QueuedConnection);
    });
  }
  ~WebLoginTest() override {
    // A failed test can leave its window open. It is ended here and events are pumped for a
    // moment, while the server and the dispatcher still exist, since members are destroyed only
    // after this body.
    if (auto* w = LoginWindow::current()) w->end_without_result();
    spin_until([] { return false; }, 100);
  }

  // Returns the condition as it stands at the end, so one that comes true during the last pass
  // still counts. A condition that is constantly false turns the call into a plain delay with
  // running events.
  static bool spin_until(const std::function<bool()>& done, int ms = 30'000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
  }

  // The slot is owned jointly by the caller and the responder's callback, so an answer that
  // arrives after the test has given up still writes to live memory. The optional stays empty
  // until the answer is there.
  std::shared_ptr<std::optional<Answer>> start(nlohmann::json login) {
    auto answer = std::make_shared<std::optional<Answer>>();
    commands::Responder responder("web_login", [answer](Answer a) { *answer = std::move(a); });
    dispatcher_.invoke({.command = "web_login", .args = {{"login", std::move(login)}}}, responder);
    return answer;
  }
  // A timeout is recorded as a failure and yields an error answer, so callers never read an empty
  // optional.
  Answer run(nlohmann::json login) {
    auto answer = start(std::move(login));
    EXPECT_TRUE(spin_until([&] { return answer->has_value(); })) << "the login did not end";
    return answer->value_or(Answer::of_error("no answer"));
  }
  nlohmann::json login(std::string script, bool hidden = false) {
    return {{"url", fmt::format("https://localhost:{}/login", server_.port())},
            {"title", "Sign in"},
            {"script", std::move(script)},
            {"hidden", hidden}};
  }

  StubHomeserver server_;
  commands::Dispatcher dispatcher_{[](std::function<void()> task) { task(); }};
};

TEST_F(WebLoginTest, HandBackWithCookiesAndNoBridge) {
  auto l = login(hand_back_script("'#' + encodeURIComponent(JSON.stringify(seen))"));
  l["initialCookies"] = {{{"name", "pre"}, {"value", "p1"}, {"domain", "localhost"}, {"path", nullptr}}};
  // Each entry puts the cookie called `name` into the result under `id`. The cases are a domain
  // with leading dots, no domain, an `id` the page itself already handed back (the page's `step`
  // stays `done`), and a cookie that does not exist, which adds no key.
  l["cookies"] = {{{"id", "session"}, {"name", "sid"}, {"domain", "..localhost"}},
                  {{"id", "preset"}, {"name", "pre"}},
                  {{"id", "step"}, {"name", "sid"}},
                  {{"id", "none"}, {"name", "missing"}}};
  auto answer = run(l);
  ASSERT_EQ(answer.kind, Answer::Kind::Value) << answer.error;
  // The answer's value is a string holding JSON text, not an object, so it has to be parsed before
  // comparing.
  auto result = nlohmann::json::parse(answer.value.get<std::string>());
  EXPECT_EQ(result, nlohmann::json({{"step", "done"},
                                    {"bridge", "undefined"},
                                    {"transport", "undefined"},
                                    {"session", "abc123"},
                                    {"preset", "p1"}}));
  // Only the preset cookie is expected, because `sid` is first set by the response to this very
  // request.
  EXPECT_EQ(server_.requests().at(0).cookie, "pre=p1") << "the initial cookie went with the request";
  EXPECT_EQ(LoginWindow::current(), nullptr) << "the window stayed";
}

// The cases are no fragment, a broken escape, and `%5B1%5D`, which decodes to `[1]`: valid JSON,
// but not an object. Each is treated as an empty object, and the requested cookie is still added
// to it.
TEST_F(WebLoginTest, MalformedHandBacksCountAsEmpty) {
  for (std::string fragment : {"''", "'#%ZZ'", "'#%5B1%5D'"}) {
    auto l = login(hand_back_script(fragment));
    l["cookies"] = {{{"id", "session"}, {"name", "sid"}}};
    auto answer = run(l);
    ASSERT_EQ(answer.kind, Answer::Kind::Value) << answer.error;
    EXPECT_EQ(answer.value, R"({"session":"abc123"})") << fragment;
  }
}

TEST_F(WebLoginTest, AddressErrors) {
  auto l = login("");
  l["url"] = fmt::format("http://localhost:{}/login", server_.port());
  EXPECT_EQ(run(l).error, "only an https address can be loaded");
  l["url"] = "";
  EXPECT_EQ(run(l).error, "no address to load");
  l.erase("title");
  // The address is still empty at this point, so getting the missing field as the error shows that
  // the arguments are checked before the address.
  EXPECT_EQ(run(l).error, "invalid args `login` for command `web_login`: missing field `title`");
  EXPECT_EQ(LoginWindow::current(), nullptr);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(WebLoginTest, ClosingOrReplacingAnswersNull) {
  auto first = start(login(""));
  // Waiting for the request makes sure the first login is really loading before the second
  // replaces it. Both scripts are empty, so neither login ends by itself.
  ASSERT_TRUE(spin_until([&] { return !server_.requests().empty(); }));
  auto second = start(login(""));
  ASSERT_TRUE(spin_until([&] { return first->has_value(); }));
  EXPECT_EQ((*first)->value, nullptr) << "a newer login answers the older with null";
  ASSERT_TRUE(spin_until([&] { return server_.requests().size() >= 2; }));
  ASSERT_NE(LoginWindow::current(), nullptr);
  EXPECT_TRUE(LoginWindow::current()->isVisible());
  LoginWindow::current()->close();
  ASSERT_TRUE(spin_until([&] { return second->has_value(); }));
  // Closing the window is a regular answer holding null, not an error.
  EXPECT_EQ((*second)->kind, Answer::Kind::Value);
  EXPECT_EQ((*second)->value, nullptr);
}

TEST_F(WebLoginTest, HiddenWindowIsNeverShownAndStillHandsBack) {
  auto answer = start(login(hand_back_script("'#%7B%22step%22%3A%22done%22%7D'"), true));
  bool ever_visible = false;
  // Visibility is sampled on each pass before the answer is looked at, because the window may be
  // gone once the answer is there.
  spin_until([&] {
    if (auto* w = LoginWindow::current()) ever_visible = ever_visible || w->isVisible();
    return answer->has_value();
  });
  ASSERT_TRUE(answer->has_value());
  EXPECT_EQ((*answer)->value, R"({"step":"done"})") << (*answer)->error;
  EXPECT_FALSE(ever_visible);
}

TEST_F(WebLoginTest, HiddenWindowThatCannotLoadEndsWithAnError) {
  auto l = login("", true);
  l["url"] = "https://localhost:1/login";  // nothing listens there
  auto answer = run(l);
  EXPECT_EQ(answer.error, "the login page could not be loaded");
  // The window may go away slightly after the answer, so events run a little longer before the
  // check.
  spin_until([] { return false; }, 200);
  EXPECT_EQ(LoginWindow::current(), nullptr) << "a hidden window stayed open after an error";
}

// The host must be the literal loopback address and the path must match exactly; scheme, port and
// query make no difference.
TEST(OidcCallback, OnlyTheCallbackPathOnTheLoopbackAddress) {
  EXPECT_TRUE(is_oidc_callback(QUrl("http://127.0.0.1:14520/oidc/callback?code=1&state=2")));
  EXPECT_TRUE(is_oidc_callback(QUrl("https://127.0.0.1/oidc/callback")));
  EXPECT_FALSE(is_oidc_callback(QUrl("http://localhost:14520/oidc/callback")));
  EXPECT_FALSE(is_oidc_callback(QUrl("http://127.0.0.1:14520/oidc/callback/x")));
}

TEST_F(WebLoginTest, CallbackPageClosesItsWindowAfterAMoment) {
  int closed = 0;
  // This path is not the callback, so it must not schedule a close. If it did, `closed` would end
  // up at 2, which the extra 200 ms of events before the final check give time to show.
  on_page_loaded(QUrl("http://127.0.0.1:1/elsewhere"), [&] { ++closed; });
  on_page_loaded(QUrl("http://127.0.0.1:1/oidc/callback?q"), [&] { ++closed; });
  QElapsedTimer timer;
  timer.start();
  ASSERT_TRUE(spin_until([&] { return closed > 0; }, 5000));
  EXPECT_GE(timer.elapsed(), 1400);
  spin_until([] { return false; }, 200);
  EXPECT_EQ(closed, 1);
}

// A `%` followed by two characters that are not hex digits spoils the whole payload, while one
// with fewer than two characters after it is copied. The result need not be JSON, as `ab%4` shows.
TEST(HandBackPayload, Decoding) {
  EXPECT_EQ(hand_back_payload(std::nullopt), "{}");
  EXPECT_EQ(hand_back_payload("%7B%22a%22%3A1%7d"), R"({"a":1})");
  EXPECT_EQ(hand_back_payload("%ZZ"), "{}");
  EXPECT_EQ(hand_back_payload("%ff"), "{}") << "not UTF-8";
  EXPECT_EQ(hand_back_payload("ab%4"), "ab%4") << "a short escape is copied";
}

}  // namespace
}  // namespace zorv_lib::web_login
