#pragma once
// A LiveKit-protocol server for tests, on loopback, with or without TLS. A test scripts it:
// how each signaling upgrade is answered (accept, refuse with a status and body, never
// answer, drop), what the validate and region-settings requests answer, and what an
// accepted session sends. Every HTTP request and every SignalRequest is recorded.
//
// Layers: the transport (listener, TLS, HTTP, WebSocket; http_server.cpp), the script
// (answers per path, below) and the per-connection signal session (signal_session.h), to
// which a room layer attaches through `on_request`.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "livekit_test/signal_session.h"
#include "livekit_test/test_pki.h"
#include "protocol/livekit_protocol.h"

namespace livekit_test {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;  // without '?'
  std::vector<std::pair<std::string, std::string>> headers;
  std::string header(std::string_view name) const;  // first match, any case; "" when absent
};

// An HTTP answer of the script.
struct HttpAnswer {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // real time before answering
  bool never = false;                  // keep the connection open and answer nothing
};

// How a signaling upgrade on a path is answered.
struct Upgrade {
  enum class Kind { Accept, Refuse, Hang, Drop };
  Kind kind = Kind::Accept;
  HttpAnswer refusal;                                      // Refuse
  std::optional<livekit_protocol::JoinResponse> join;      // Accept: sent at once when set
  std::vector<livekit_protocol::SignalResponse> before_join;  // Accept: sent ahead of the join

  static Upgrade accept(std::optional<livekit_protocol::JoinResponse> join = default_join());
  static Upgrade refuse(unsigned status, std::string body = {});
  static Upgrade hang() { return Upgrade{Kind::Hang, {}, std::nullopt, {}}; }
  static Upgrade drop() { return Upgrade{Kind::Drop, {}, std::nullopt, {}}; }

  // A join response naming participant "PA_test" / "tester", pings every 10 s, timeout 20 s.
  static livekit_protocol::JoinResponse default_join();
};

class LiveKitTestServer {
 public:
  struct Options {
    bool tls = false;
    std::optional<TestPki> pki;  // made when TLS is asked for and none is given
    uint16_t port = 0;           // on 127.0.0.1; 0 takes any free port
  };

  LiveKitTestServer();
  explicit LiveKitTestServer(Options options);
  ~LiveKitTestServer();

  uint16_t port() const;
  // "ws://127.0.0.1:<port>" or "wss://..."; http_url() gives http(s).
  std::string url() const;
  std::string http_url() const;
  // The CA to trust for TLS ("" without TLS).
  const std::string& ca_pem() const;

  // Script. Paths are "/rtc", "/rtc/v1" (defaults: accept with default_join()).
  void set_upgrade(const std::string& path, Upgrade upgrade);
  // "/rtc/validate" and "/rtc/v1/validate" (default: 200, empty).
  void set_validate(HttpAnswer answer);
  // "/settings/regions" (default: 404).
  void set_regions(HttpAnswer answer);
  // Answer every ping request with a pong (default true).
  void set_auto_pong(bool on);
  // Called on the server's thread for every SignalRequest of every session.
  void on_request(std::function<void(SignalSession&, const livekit_protocol::SignalRequest&)> handler);

  // For a layer above the script (the room of the media server), called on the server's
  // thread: `gate` may refuse an upgrade before it is accepted; `opened` gets each accepted
  // session before any of its messages is read (the script's join, if any, is queued
  // first); `ended` is told when a session's client side has ended.
  void on_upgrade(std::function<std::optional<HttpAnswer>(const RecordedRequest&)> gate);
  void on_session(std::function<void(std::shared_ptr<SignalSession>, const RecordedRequest&)> opened,
                  std::function<void(SignalSession&)> ended);

  // Records.
  std::vector<RecordedRequest> requests() const;
  size_t count(std::string_view path) const;
  // The sessions accepted so far, oldest first.
  std::vector<std::shared_ptr<SignalSession>> sessions() const;
  // Waits (real time) until `n` sessions were accepted; null after the limit.
  std::shared_ptr<SignalSession> wait_for_session(size_t n = 1, std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool wait_for_requests(std::string_view path, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace livekit_test
