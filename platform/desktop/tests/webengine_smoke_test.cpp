// Proves that Qt WebEngine starts here: a view loads a page whose script computes a value,
// and the test reads that value back.
#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <gtest/gtest.h>

namespace {

int argc = 1;
char arg0[] = "webengine_smoke_test";
char* argv[] = {arg0, nullptr};

TEST(WebEngineSmoke, PageScriptValueIsRead) {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QWebEngineView view;
  view.resize(320, 200);
  view.show();

  QEventLoop loop;
  bool loaded = false;
  QObject::connect(view.page(), &QWebEnginePage::loadFinished, [&](bool ok) {
    loaded = ok;
    loop.quit();
  });
  QTimer::singleShot(30'000, &loop, &QEventLoop::quit);
  view.setHtml("<!doctype html><script>window.answer = [6, 7].reduce((a, b) => a * b);</script>");
  loop.exec();
  ASSERT_TRUE(loaded);

  QVariant result;
  view.page()->runJavaScript("window.answer", [&](const QVariant& value) {
    result = value;
    loop.quit();
  });
  QTimer::singleShot(30'000, &loop, &QEventLoop::quit);
  loop.exec();
  EXPECT_EQ(result.toInt(), 42);
}

}  // namespace
