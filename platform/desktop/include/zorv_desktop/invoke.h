// A page's command call as the framework hands it on, and the responder that answers it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorv_desktop {

using Json = nlohmann::json;

struct InvokeRequest {
  std::string command;                         // the bare name, or "<command>" of a plugin call
  Json args = Json::object();                  // camelCase keys
  std::vector<std::uint8_t> body;              // a raw body, for commands that take one
  std::map<std::string, std::string> headers;  // request headers given with the call
  std::string window_label;                    // the calling window
  std::string origin;                          // the calling page's URL
};

// One answer: a JSON value, raw bytes, or an error text (which the page receives as a string).
struct Answer {
  enum class Kind { Value, Bytes, Error } kind = Kind::Value;
  Json value;
  std::vector<std::uint8_t> bytes;
  std::string error;

  static Answer of_value(Json value);
  static Answer of_bytes(std::vector<std::uint8_t> bytes);
  static Answer of_error(std::string text);
};

// Answers one request exactly once, from any thread; later answers are dropped. A request
// whose every responder copy goes away unanswered is answered with an error, so a page never
// waits forever.
class Responder {
 public:
  using Deliver = std::function<void(Answer)>;
  Responder(std::string command, Deliver deliver);

  void resolve(Json value) const;
  void resolve_bytes(std::vector<std::uint8_t> bytes) const;
  void reject(std::string text) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The application's command dispatcher: true when it took the request (and it, or the task
// it started, answers it), false when the name is none of its commands.
using InvokeHandler = std::function<bool(InvokeRequest request, Responder responder)>;

// The access check every page call passes first: nothing when allowed, else the refusal text.
using AccessGate =
    std::function<std::optional<std::string>(std::string_view command_key, std::string_view window_label,
                                             std::string_view origin_url)>;

}  // namespace zorv_desktop
