/*
 * Runs a node script as a child process and talks to it over its stdin and stdout, one JSON
 * message per line. A request gets a fresh id and its caller sleeps until the reader thread has
 * filed the reply under that id; messages without an id are kept as events for wait_event to
 * search. mutex_ guards the ids, replies, events, handler and end flag, and changed_ wakes the
 * waiters after each message and at the end of the stream. The base64 helpers carry binary data
 * inside JSON strings.
 */
#include "chromium_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace zorv_test {

ChromiumPeer::ChromiumPeer() {
  int in[2], out[2];
  // Close-on-exec keeps the parent's ends out of the child, which gets just the two dup2 copies.
  // If it inherited in[1], it would never see the end of its own stdin.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string script = ZORV_CHROMIUM_PEER_SCRIPT;
  char* argv[] = {const_cast<char*>("node"), script.data(), nullptr};
  int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // While a write end stayed open here, read_loop would never see the end of the stream.
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    throw std::runtime_error("could not start node");
  }
  to_child_ = in[1];
  from_child_ = out[0];
  reader_ = std::thread([this] { read_loop(); });
  if (!wait_event([](const nlohmann::json& e) { return e.value("event", "") == "ready"; }, std::chrono::seconds(40)))
    throw std::runtime_error("the Chromium peer did not start (is npm ci done in tests/?)");
}

ChromiumPeer::~ChromiumPeer() {
  try {
    call("quit");
  } catch (...) {
  }
  close(to_child_);
  // Up to 100 tries 50 ms apart give the child about 5 s to exit by itself before it is killed.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // The reader stops when the child's output ends, so the join follows the child's exit, and the
  // descriptor is closed only once nobody reads it.
  reader_.join();
  close(from_child_);
}

void ChromiumPeer::write_line(const std::string& line) {
  std::string data = line + "\n";
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(to_child_, data.data() + done, data.size() - done);
    if (n <= 0) throw std::runtime_error("the Chromium peer is gone");
    done += static_cast<size_t>(n);
  }
}

nlohmann::json ChromiumPeer::call(const std::string& cmd, nlohmann::json args) {
  int id;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
  }
  args["id"] = id;
  args["cmd"] = cmd;
  // Written without the lock, so the reader can file replies meanwhile; one that arrives before
  // the wait is found by its first check.
  write_line(args.dump());
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return replies_.contains(id) || ended_; }))
    throw std::runtime_error("no answer to " + cmd);
  // Looks for the reply rather than at ended_, so an answer that came just before the end is still
  // returned.
  if (!replies_.contains(id)) throw std::runtime_error("the Chromium peer ended during " + cmd);
  auto reply = std::move(replies_[id]);
  replies_.erase(id);
  if (reply.contains("error")) throw std::runtime_error(cmd + ": " + reply["error"].get<std::string>());
  return reply["result"];
}

void ChromiumPeer::on_event(std::function<void(const nlohmann::json&)> handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::optional<nlohmann::json> ChromiumPeer::wait_event(const std::function<bool(const nlohmann::json&)>& pred,
                                                       std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<nlohmann::json> found;
  // Each wake-up scans from the oldest event, so earlier events match too and none is used up.
  // `pred` runs under mutex_ and must not call back into this object.
  changed_.wait_for(lock, timeout, [&] {
    for (const auto& e : events_)
      if (pred(e)) {
        found = e;
        return true;
      }
    return false;
  });
  return found;
}

std::vector<nlohmann::json> ChromiumPeer::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

void ChromiumPeer::read_loop() {
  std::string buffer;
  char chunk[65536];
  while (true) {
    ssize_t n = read(from_child_, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t eol;
    // A read may end inside a line or bring several; the unfinished rest stays in the buffer for
    // the next chunk.
    while ((eol = buffer.find('\n')) != std::string::npos) {
      auto line = buffer.substr(0, eol);
      buffer.erase(0, eol + 1);
      auto message = nlohmann::json::parse(line, nullptr, false);
      // Output that is not JSON is skipped.
      if (message.is_discarded()) continue;
      std::function<void(const nlohmann::json&)> handler;
      if (message.contains("event")) {
        std::lock_guard lock(mutex_);
        handler = handler_;
      }
      // Called without the lock, but on the thread that delivers replies: a handler that used
      // call() would wait for an answer nobody reads.
      if (handler) handler(message);
      {
        std::lock_guard lock(mutex_);
        if (message.contains("id")) replies_[message["id"].get<int>()] = message;
        else events_.push_back(message);
      }
      changed_.notify_all();
    }
  }
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  changed_.notify_all();
}

std::string to_base64(const std::vector<uint8_t>& data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Three bytes make four 6-bit digits: 77, 97, 110 give "TWFu". Adding to i, not subtracting from
  // size(), avoids unsigned wrap-around on short input.
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  // One byte left gives two digits and two pads: 77 becomes "TQ==".
  if (i + 1 == data.size()) {
    uint32_t v = data[i] << 16;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == data.size()) {
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

std::vector<uint8_t> from_base64(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    // Padding, line breaks and other foreign characters are skipped, not rejected.
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // For "TQ==", T (19) and Q (16) make 1232 in 12 bits; shifted right by 4 that is 77, and the 4
    // bits left over are dropped.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace zorv_test
