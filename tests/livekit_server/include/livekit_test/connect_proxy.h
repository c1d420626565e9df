#pragma once
// An HTTP proxy on loopback that only tunnels (CONNECT), recording each tunnel's target.
#include <memory>
#include <string>
#include <vector>

namespace livekit_test {

class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();

  // "http://127.0.0.1:<port>"
  std::string url() const;
  // The authorities ("host:port") of the CONNECT requests received, in order.
  std::vector<std::string> targets() const;
  // The Proxy-Authorization header of the last request ("" when absent).
  std::string last_authorization() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace livekit_test
