// A small HTTP server over the asset table for the web application's browser tests: one request
// per connection, the asset lookup with its fallbacks to "/index.html", the clear-cache route and
// a content security policy built from the table's hashes. Prints "listening <port>" once ready.
//   zorv_asset_server [port]      (0 or none: any free port on 127.0.0.1)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "assets/assets.h"

namespace {

using zorv_lib::assets::asset_csp_hashes;
using zorv_lib::assets::asset_get;

// The key is the one that matched, which can differ from the requested path after a fallback.
struct Found {
  std::string key;
  std::vector<std::uint8_t> bytes;
};

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape is decoded only when both hex digits are there, so "%4" at the end stays as it is
    // and std::stoi never sees a non-digit.
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// A candidate path as a table key: components split at "/" or "\", empty and "." ones dropped.
std::string table_key(std::string_view candidate) {
  std::string key;
  std::size_t start = 0;
  while (start <= candidate.size()) {
    std::size_t end = candidate.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = candidate.size();
    const std::string_view part = candidate.substr(start, end - start);
    if (!part.empty() && part != ".") key.append("/").append(part);
    start = end + 1;
  }
  return key;
}

// Tries the path itself, then as a page name, then as a directory. "/call" becomes "call", misses
// as "/call" and is found as "/call.html"; "/" becomes empty and then "index.html".
std::optional<Found> find_asset(std::string_view path) {
  std::string p(path);
  if (!p.empty() && p.back() == '/') p.pop_back();
  // Decoding comes before the split in table_key, so an encoded slash separates components too.
  p = percent_decode(p);
  if (p.empty()) p = "index.html";
  else if (p.front() == '/') p.erase(0, 1);
  // The last candidate answers unknown paths with the index page, so a 404 is sent only when that
  // page cannot be read either.
  for (const std::string& candidate : {p, p + ".html", p + "/index.html", std::string("index.html")}) {
    const std::string key = table_key(candidate);
    if (auto bytes = asset_get(key)) return Found{key, std::move(*bytes)};
  }
  return std::nullopt;
}

std::string content_type(std::string_view path) {
  const auto dot = path.rfind('.');
  // A dot counts only in the last component: "/a.b/c" has no extension and gets the default,
  // text/html.
  const std::string_view ext = dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos
                                   ? std::string_view() : path.substr(dot + 1);
  if (ext == "wasm") return "application/wasm";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "json") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "woff" || ext == "woff2") return "application/font-woff";
  if (ext == "txt") return "text/plain";
  return "text/html";
}

void send_all(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    // One call may take only part of the text, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the browser into an error return; the signal would end the whole server.
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void serve(int fd) {
  std::string head;
  char buffer[8192];
  // Reads up to the blank line that ends the request head, with a limit on how much is collected.
  // A peer that closes early leaves a partial head, and an empty one ends in the 405 answer.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string line = head.substr(0, head.find("\r\n"));
  const auto space = line.find(' ');
  const std::string method = line.substr(0, space);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so 6 - 3 - 1 = 2 characters are taken, "/a".
  // Without a second space the rest of the line is the target.
  std::string target = space == std::string::npos ? "" : line.substr(space + 1, line.find(' ', space + 1) - space - 1);
  if (method != "GET" && method != "HEAD") {
    send_all(fd, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  const std::string path = target.substr(0, target.find_first_of("?#"));
  std::string response;
  std::string body;
  // Checked before the lookup, because an ordinary asset answer would lack the Clear-Site-Data
  // header.
  if (path == "/_zorv/clear-cache") {
    response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n"
               "Clear-Site-Data: \"cache\"\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  } else if (auto found = find_asset(path)) {
    body.assign(found->bytes.begin(), found->bytes.end());
    std::string extra = "Cache-Control: no-cache\r\n";
    // Decided by the key that was found, so a page reached through a fallback gets its policy as
    // well.
    if (found->key.ends_with(".html")) {
      std::string hashes;
      for (const auto hash : asset_csp_hashes(found->key)) hashes.append(" ").append(hash);
      extra += "Content-Security-Policy: default-src 'self'; script-src 'self' 'wasm-unsafe-eval'" + hashes +
               "; style-src 'self'" + hashes + "; img-src 'self' data: blob:; connect-src 'self'\r\n";
    }
    response = "HTTP/1.1 200 OK\r\nContent-Type: " + content_type(path) + "\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n" + extra + "Connection: close\r\n\r\n";
    // Cleared only after the header is built, so that a HEAD answer states the length a GET would
    // have.
    if (method == "HEAD") body.clear();
  } else {
    response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  }
  send_all(fd, response + body);
}

}  // namespace

int main(int argc, char** argv) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With port 0 the system picks a free port, and the getsockname call below reads back which one
  // it was.
  address.sin_port = htons(static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0));
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0) {
    std::perror("zorv_asset_server");
    return 1;
  }
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::printf("listening %u\n", ntohs(address.sin_port));
  // Output to a pipe is buffered, so without the flush a test waiting for this line would not see
  // it.
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    // Each connection has its own thread, so a slow one does not hold up the others. The thread
    // owns the descriptor and closes it.
    std::thread([fd] {
      serve(fd);
      ::close(fd);
    }).detach();
  }
}
