// The program's local HTTP server over the embedded asset table, with the program's own content
// security policy, on an ephemeral loopback port: what the web application's browser tests load.
// Prints "listening <port>" once it accepts.
#include <unistd.h>

#include <cstdio>

#include "assets/assets.h"
#include "media/asset_resolver.h"
#include "media/local_server.h"
#include "net/socket.h"
#include "zorv_lib/config/context.h"

int main() {
  using namespace zorv_lib;
  config::AssetTable table{.get = assets::asset_get, .csp_hashes = assets::asset_csp_hashes,
      .csp_style_hashes = assets::asset_csp_style_hashes, .iter = assets::asset_iter};
  static const config::AppContext context = config::build_context_thread(std::move(table));
  const media::CspForPage policy = [](std::string_view key, std::vector<std::uint8_t>& page) {
    auto answer = context.page_policy(key, std::string_view(reinterpret_cast<const char*>(page.data()), page.size()));
    page.assign(answer.page_text.begin(), answer.page_text.end());
    return answer.header;
  };

  auto listener = net::bind_loopback(0);
  if (!listener) {
    std::fprintf(stderr, "web_test_server: cannot listen: %s\n", listener.error().message().c_str());
    return 1;
  }
  const std::uint16_t port = net::local_port(*listener);
  auto server = media::LocalServer::start(std::move(*listener), {.port = port, .assets = media::embedded_asset_resolver(policy)});
  if (!server) {
    std::fprintf(stderr, "web_test_server: %s\n", server.error().c_str());
    return 1;
  }
  std::printf("listening %u\n", port);
  std::fflush(stdout);
  for (;;) ::pause();
}
