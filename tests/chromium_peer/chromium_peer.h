#pragma once
// A WebRTC peer in headless Chromium for tests: starts peer.mjs under node, sends it requests
// and collects the page's events. One instance is one browser with one RTCPeerConnection.
#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zorv_test {

class ChromiumPeer {
 public:
  // Starts the browser; throws std::runtime_error when it does not come up.
  ChromiumPeer();
  ~ChromiumPeer();
  ChromiumPeer(const ChromiumPeer&) = delete;
  ChromiumPeer& operator=(const ChromiumPeer&) = delete;

  // Runs one request in the page and returns its result; a page error throws std::runtime_error.
  nlohmann::json call(const std::string& cmd, nlohmann::json args = nlohmann::json::object());

  // Called on the reader thread for every event, before it is stored.
  void on_event(std::function<void(const nlohmann::json&)> handler);

  // Waits until some stored event satisfies `pred`; returns it.
  std::optional<nlohmann::json> wait_event(const std::function<bool(const nlohmann::json&)>& pred,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::vector<nlohmann::json> events();

 private:
  void read_loop();
  void write_line(const std::string& line);

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int next_id_ = 1;
  std::map<int, nlohmann::json> replies_;
  std::vector<nlohmann::json> events_;
  std::function<void(const nlohmann::json&)> handler_;
  bool ended_ = false;
};

// Base64 of bytes and back, for binary messages.
std::string to_base64(const std::vector<uint8_t>& data);
std::vector<uint8_t> from_base64(const std::string& text);

}  // namespace zorv_test
