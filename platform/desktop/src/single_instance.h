// One running instance per user: the first start listens on a local socket in a private
// (0700) folder; a later start hands its arguments over and ends.
#pragma once

#include <QObject>

#include <functional>
#include <string>
#include <vector>

class QLocalServer;

namespace zorv_desktop {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;
  SingleInstance(std::string identifier, Handler handler, QObject* parent = nullptr);

  // True when another instance took the arguments (this start should end); false when this
  // start is now the running instance (or no private folder could be had).
  bool hand_over_or_listen(const std::vector<std::string>& args, const std::string& cwd);

  // The socket's path: $XDG_RUNTIME_DIR/<identifier>/instance, or a 0700 folder in /tmp.
  static std::string socket_path(const std::string& identifier);

 private:
  void accept_pending();

  std::string identifier_;
  Handler handler_;
  QLocalServer* server_ = nullptr;
};

}  // namespace zorv_desktop
