// A page of a Qt WebEngine profile kept in a given folder, for the localStorage rewrite tests:
//   local_storage_page write <profile folder>   sets keys, overwrites one, removes one
//   local_storage_page read <profile folder>    prints every key and value as JSON
// Each run is its own process, so the engine opens and closes the database as the program does.
#include <QApplication>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  bool write = std::strcmp(argv[1], "write") == 0;
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  auto* profile = new QWebEngineProfile(QStringLiteral("storage-test"));
  profile->setPersistentStoragePath(QString::fromLocal8Bit(argv[2]));
  auto* page = new QWebEnginePage(profile);
  int status = 1;
  const char* script = write ? R"(
      localStorage.setItem("mx_session_v3", JSON.stringify({"@a:x": {secrets: "keychain"}}));
      localStorage.setItem("token", "OLD-SECRET-VALUE-1234567890");
      localStorage.setItem("token", "new");
      localStorage.setItem("gone", "DELETED-VALUE-0987654321");
      localStorage.removeItem("gone");
      localStorage.setItem("ключ ☃", "wert \u00e4\u00f6\u00fc");
      localStorage.setItem("big", "x".repeat(100000));
      "ok")"
                             : R"(JSON.stringify(Object.fromEntries(
      Object.keys(localStorage).sort().map(k => [k, localStorage.getItem(k)]))))";
  QObject::connect(page, &QWebEnginePage::loadFinished, [&](bool ok) {
    if (!ok) return app.exit(3);
    page->runJavaScript(QString::fromUtf8(script), [&](const QVariant& value) {
      std::printf("%s\n", value.toString().toUtf8().constData());
      std::fflush(stdout);
      status = 0;
      // The engine commits localStorage after a short delay; give it time, then close the
      // profile, which writes whatever is pending.
      QTimer::singleShot(write ? 3000 : 0, [&] {
        delete page;
        page = nullptr;
        delete profile;
        profile = nullptr;
        QTimer::singleShot(500, [&] { app.exit(status); });
      });
    });
  });
  QTimer::singleShot(60'000, [&] { app.exit(4); });
  page->setHtml("<!doctype html><title>storage</title>", QUrl("http://storage.test/"));
  return app.exec();
}
