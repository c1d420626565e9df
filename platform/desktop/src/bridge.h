// The page side of the command bridge: one object per page, published over that page's own
// web channel, so answers and events reach only the page they belong to.
#pragma once

#include <QObject>
#include <QString>

#include <string>

class QWebEnginePage;

namespace zorv_desktop {

class App;

class Bridge : public QObject {
  Q_OBJECT
 public:
  Bridge(App& app, std::string window_label, QWebEnginePage* page);

  // Called by the page script; the answer comes back as answered(id, …).
  Q_INVOKABLE void invoke(int id, const QString& command, const QString& args_json, const QString& headers_json,
                          const QString& body_base64);

 signals:
  void answered(int id, bool ok, const QString& payload, bool binary);
  void event(const QString& name, const QString& payload);

 private:
  App& app_;
  std::string window_label_;
  QWebEnginePage* page_;
};

// qwebchannel.js followed by the script that offers window.__ZORV__.
QString bridge_script();

}  // namespace zorv_desktop
