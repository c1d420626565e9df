// A small web server stand-in for tests of the media proxy and the web login: HTTPS (or plain HTTP) on
// loopback, one request per connection, answers from a handler, every request recorded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zorv_test {

struct StubRequest {
  std::string target;
  std::optional<std::string> authorization;
  std::optional<std::string> cookie;
  // Its connection resumed an earlier TLS session.
  bool resumed_tls = false;
};

struct StubAnswer {
  unsigned status = 200;
  std::optional<std::string> content_type;
  std::string body;
  std::optional<std::string> location;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct StubTls {
  std::string certificate_pem;
  std::string key_pem;
};

class StubHomeserver {
 public:
  using Handler = std::function<StubAnswer(const StubRequest&)>;
  // Plain HTTP when `tls` is nothing.
  StubHomeserver(std::optional<StubTls> tls, Handler handler);
  ~StubHomeserver();

  std::uint16_t port() const { return port_; }
  std::vector<StubRequest> requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace zorv_test
