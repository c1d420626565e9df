// Serves the embedded web application the way the program does, without a window:
//   zorv_serve [port]     (0 or nothing: any free port)
// Prints "http://127.0.0.1:<port>" on one line once it listens, then serves until killed.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "assets/assets.h"
#include "media/local_server.h"
#include "zorv_lib/config/context.h"

int main(int argc, char** argv) {
  using namespace zorv_lib;
  // Text without leading digits gives 0 and so means any free port. A number too large for `long`
  // is clamped and then fails the range check, which also keeps the later cast to 16 bits
  // lossless.
  long requested = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
  if (requested < 0 || requested > 65535) {
    std::fprintf(stderr, "usage: %s [port]\n", argv[0]);
    return 2;
  }
  config::AssetTable assets{.get = assets::asset_get, .csp_hashes = assets::asset_csp_hashes,
      .csp_style_hashes = assets::asset_csp_style_hashes, .iter = assets::asset_iter};
  // Being static, the context can be used by the `policy` lambda without a capture, and it lives
  // until the process exits.
  static const config::AppContext ctx = config::build_context_thread(std::move(assets));

  auto listener = net::bind_loopback(static_cast<std::uint16_t>(requested));
  if (!listener) {
    std::fprintf(stderr, "the port %ld cannot be bound: %s\n", requested, net::describe(listener.error()).c_str());
    return 1;
  }
  // With a requested port of 0 the system picks one, so the real number is read back here, before
  // the listener is moved into the server.
  auto port = net::local_port(*listener);
  // Replaces the page's bytes with the policy's text and returns the header that goes with that
  // text.
  auto policy = [](std::string_view key, std::vector<std::uint8_t>& page) {
    auto p = ctx.page_policy(key, std::string_view(reinterpret_cast<const char*>(page.data()), page.size()));
    page.assign(p.page_text.begin(), p.page_text.end());
    return p.header;
  };
  auto server = media::LocalServer::start(std::move(*listener),
                                          {.port = port, .assets = media::embedded_asset_resolver(policy)});
  if (!server) {
    std::fprintf(stderr, "the server could not be started: %s\n", server.error().c_str());
    return 1;
  }
  std::printf("http://127.0.0.1:%u\n", port);
  // Output to a pipe is buffered, so without the flush a program waiting for the address would not
  // see it while this one serves.
  std::fflush(stdout);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  int received = 0;
  sigwait(&signals, &received);
  (*server)->stop();
  return 0;
}
