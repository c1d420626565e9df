// The media proxy against loopback stub homeservers over HTTPS with a CA made at test time.
#include "media/media_proxy.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "livekit_test/test_pki.h"
#include "media/local_server.h"
#include "media/media_fetch.h"
#include "support/stub_homeserver.h"

namespace zorv_lib::media {
namespace {

using zorv_test::StubAnswer;
using zorv_test::StubHomeserver;
using zorv_test::StubRequest;

// The trusted CA goes where OpenSSL's default paths look, before the first fetch.
class TrustedCa : public ::testing::Environment {
 public:
  void SetUp() override {
    pki = livekit_test::TestPki::generate();
    // The process id keeps test runs at the same time from overwriting each other's CA file.
    file = std::filesystem::temp_directory_path() / ("zorv-media-ca-" + std::to_string(::getpid()) + ".pem");
    std::ofstream(file) << pki.ca_certificate_pem;
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove(file); }
  livekit_test::TestPki pki;
  std::filesystem::path file;
};
// Registered before main, as the tests need it set up first. GoogleTest owns and deletes the
// object; this pointer only gives access to it. Its certificates are empty until SetUp has run, so
// they may be used only from within tests.
auto* const ca = static_cast<TrustedCa*>(::testing::AddGlobalTestEnvironment(new TrustedCa));

zorv_test::StubTls trusted_tls() { return {ca->pki.server_certificate_pem, ca->pki.server_key_pem}; }

// Puts the media cookie between two others, so each request made with it also needs the cookie to
// be found in the middle of a line.
std::vector<std::string> with_cookie(std::vector<std::string> lines = {}) {
  lines.push_back("Cookie: a=b; zorv-media=" + media_cookie_value() + "; c=d");
  return lines;
}

std::string body_of(const HttpAnswer& a) { return std::string(a.body.begin(), a.body.end()); }

// The headers are compared as one string, so their order and line ends count as well as their
// values.
const std::string kSafety =
    "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: sandbox; default-src 'none'\r\n"
    "Cross-Origin-Resource-Policy: same-origin\r\n";

class MediaProxyTest : public ::testing::Test {
 protected:
  // The wait bounds how long a request without a session is held before it gets 503. It has to
  // stay well above the 100 ms after which WaitsForTheSessionThen503 signs in.
  MediaProxyService proxy_{{.auth_wait = std::chrono::milliseconds(300), .fetch = {}}};
  // The two slashes at the end have to be dropped: the stub's recorded targets are expected to
  // start with a single one.
  void sign_in(const StubHomeserver& server, std::string host = "localhost") {
    proxy_.set_auth(fmt::format("https://{}:{}//", host, server.port()), "syt_token");
  }
};

// The value is 48 lower-case hex digits and stays the same from call to call. The script limits
// the cookie to the media path, and SameSite=Strict keeps it off requests from other sites.
TEST(MediaCookie, ValueAndScript) {
  EXPECT_EQ(media_cookie_value().size(), 48u);
  EXPECT_EQ(media_cookie_value().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(media_cookie_script(),
            "document.cookie = \"zorv-media=" + media_cookie_value() + "; path=/_zorv/media/; SameSite=Strict\";");
}

TEST_F(MediaProxyTest, CookieIsCheckedFirst) {
  const std::string pair = "zorv-media=" + media_cookie_value();
  struct Case {
    std::vector<std::string> lines;
    bool passes;
  };
  // The header's name matches in any case, spaces around the pair are ignored, and a second Cookie
  // line is searched too. A value of the right length is not enough, nor is a header whose name
  // merely ends in "Cookie".
  const Case cases[] = {
      {{"Cookie: x=1; " + pair + "; y=2"}, true},
      {{"COOKIE:   " + pair + "  "}, true},
      {{"Cookie: x=1", "Cookie: " + pair}, true},
      {{}, false},
      {{"Cookie: zorv-media=" + std::string(48, '0')}, false},
      {{"X-Cookie: " + pair}, false},
  };
  for (const auto& c : cases) {
    // A malformed path shows which check answered: 404 after the cookie, 403 before it.
    auto answer = proxy_.answer("/_zorv/media/download/a/b/c", c.lines);
    EXPECT_EQ(answer.status, c.passes ? "404 Not Found" : "403 Forbidden") << (c.lines.empty() ? "" : c.lines[0]);
  }
}

TEST_F(MediaProxyTest, PathRules) {
  // Each target breaks a rule: a segment too many, an empty server or id, an unknown kind, a
  // percent sign in the id or the query, a byte outside ASCII, a space. Nobody is signed in here,
  // so 404 instead of 503 also shows that the path is checked before the wait for a session.
  const char* refused[] = {
      "/_zorv/media/download/server/id/name.png", "/_zorv/media/download/server/id/", "/_zorv/media/other/server/id",
      "/_zorv/media/download/server/i%64",        "/_zorv/media/download//id",          "/_zorv/media/download/server/",
      "/_zorv/media/thumbnail/s/id?width=9%25",   "/_zorv/media/download/s\xc3\xa4/id", "/_zorv/media/download/s/id?a b",
  };
  for (auto target : refused) {
    auto answer = proxy_.answer(target, with_cookie());
    EXPECT_EQ(answer.status, "404 Not Found") << target;
    EXPECT_EQ(answer.content_type, "application/octet-stream");
    EXPECT_EQ(answer.extra_headers, "Cache-Control: no-store\r\n" + kSafety + "Content-Disposition: attachment\r\n");
  }
}

TEST_F(MediaProxyTest, WaitsForTheSessionThen503) {
  EXPECT_EQ(proxy_.answer("/_zorv/media/download/s/id", with_cookie()).status, "503 Service Unavailable");
  StubHomeserver server(trusted_tls(), [](const StubRequest&) {
    return StubAnswer{.status = 200, .content_type = "image/png", .body = "png", .location = {}};
  });
  // Signs in while the request below is already waiting: 100 ms lies within the 300 ms limit, so
  // that request goes on to the homeserver instead of ending in 503.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sign_in(server);
  });
  auto answer = proxy_.answer("/_zorv/media/download/s/id", with_cookie());
  // The thread uses the server and the proxy by reference, so it has to end before the session is
  // changed again and before either is destroyed.
  later.join();
  EXPECT_EQ(answer.status, "200 OK");
  proxy_.set_auth(fmt::format("https://localhost:{}", server.port()), std::nullopt);
  EXPECT_EQ(proxy_.answer("/_zorv/media/download/s/id", with_cookie()).status, "503 Service Unavailable")
      << "a missing token empties the slot";
}

TEST_F(MediaProxyTest, FetchesWithTheTokenAndFallsBackToTheOlderPath) {
  // The newer path answers 404, which makes the proxy ask again on the older one with the same
  // server, id and query.
  StubHomeserver server(trusted_tls(), [](const StubRequest& r) {
    if (r.target.starts_with("/_matrix/client/v1/media/")) return StubAnswer{.status = 404, .content_type = {}, .body = {}, .location = {}};
    return StubAnswer{.status = 200, .content_type = "image/PNG; charset=binary", .body = "png!", .location = {}};
  });
  sign_in(server);
  auto answer = proxy_.answer("/_zorv/media/thumbnail/example.org:8448/abc_D-1.x?width=96&height=96&method=crop",
                              with_cookie());
  EXPECT_EQ(answer.status, "200 OK");
  // The type is lower-cased and loses its parameters: "image/PNG; charset=binary" becomes
  // "image/png".
  EXPECT_EQ(answer.content_type, "image/png");
  EXPECT_EQ(body_of(answer), "png!");
  EXPECT_EQ(answer.extra_headers, "Cache-Control: private, max-age=86400\r\n" + kSafety);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/_matrix/client/v1/media/thumbnail/example.org:8448/abc_D-1.x?width=96&height=96&method=crop");
  EXPECT_EQ(seen[1].target, "/_matrix/media/v3/thumbnail/example.org:8448/abc_D-1.x?width=96&height=96&method=crop");
  EXPECT_EQ(seen[0].authorization, "Bearer syt_token");
  EXPECT_EQ(seen[1].authorization, "Bearer syt_token");
}

TEST_F(MediaProxyTest, HomeserverAnswersPassThroughTheTypeRules) {
  struct Case {
    StubAnswer stub;
    std::string status, type, cache;
    bool attachment;
  };
  // SVG and HTML can carry scripts, so they become a plain download, as does an answer without a
  // type. The 404 does not pass on its JSON type. 299 has no reason phrase, which leaves the space
  // after the number, and although it is a success it is not cached as 200 is.
  const Case cases[] = {
      {{404, "application/json", "{}", {}}, "404 Not Found", "application/octet-stream", "no-store", true},
      {{200, "image/svg+xml", "<svg/>", {}}, "200 OK", "application/octet-stream", "private, max-age=86400", true},
      {{200, "text/html", "<p>", {}}, "200 OK", "application/octet-stream", "private, max-age=86400", true},
      {{299, "video/webm", "v", {}}, "299 ", "video/webm", "no-store", false},
      {{200, std::nullopt, "x", {}}, "200 OK", "application/octet-stream", "private, max-age=86400", true},
  };
  for (const auto& c : cases) {
    // Each case has a server of its own, possibly on another port, so the sign-in has to be
    // repeated to point the proxy at it.
    StubHomeserver server(trusted_tls(), [&](const StubRequest&) { return c.stub; });
    sign_in(server);
    auto answer = proxy_.answer("/_zorv/media/download/s/id", with_cookie());
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.content_type, c.type) << c.status;
    EXPECT_EQ(answer.extra_headers, "Cache-Control: " + c.cache + "\r\n" + kSafety +
                                        (c.attachment ? "Content-Disposition: attachment\r\n" : ""));
  }
}

TEST_F(MediaProxyTest, OversizedAnswerIsAnErrorNotACutBody) {
  // A proxy of its own with a limit of 1000 bytes; the stub sends 1001, one too many. The answer
  // must be 502 with an empty body, not the first 1000 bytes, and it must not be cached.
  MediaProxyService small({.auth_wait = std::chrono::milliseconds(300),
                           .fetch = {.time_limit = std::chrono::seconds(10), .largest_body = 1000, .largest_redirects = 5}});
  StubHomeserver server(trusted_tls(), [](const StubRequest&) {
    return StubAnswer{.status = 200, .content_type = "image/png", .body = std::string(1001, 'x'), .location = {}};
  });
  small.set_auth(fmt::format("https://localhost:{}", server.port()), "t");
  auto answer = small.answer("/_zorv/media/download/s/id", with_cookie());
  EXPECT_EQ(answer.status, "502 Bad Gateway");
  EXPECT_TRUE(answer.body.empty());
  EXPECT_TRUE(answer.extra_headers.starts_with("Cache-Control: no-store\r\n"));
}

TEST_F(MediaProxyTest, TokenNeverLeavesTheHomeserversOrigin) {
  StubHomeserver other(std::nullopt, [](const StubRequest&) {
    return StubAnswer{.status = 200, .content_type = "image/gif", .body = "gif", .location = {}};
  });
  // A target with "same" is redirected to a relative address on this server, whose "/moved/" path
  // serves the image. Any other target is sent to the second server, which differs in scheme, host
  // and port.
  StubHomeserver server(trusted_tls(), [&](const StubRequest& r) {
    if (r.target.starts_with("/_matrix/client/v1/media/download/s/same"))
      return StubAnswer{.status = 302, .content_type = {}, .body = {}, .location = "/moved/same"};
    if (r.target.starts_with("/moved/")) return StubAnswer{.status = 200, .content_type = "image/png", .body = "p", .location = {}};
    return StubAnswer{.status = 307, .content_type = {}, .body = {},
                      .location = fmt::format("http://127.0.0.1:{}/cdn/x", other.port())};
  });
  sign_in(server);
  EXPECT_EQ(proxy_.answer("/_zorv/media/download/s/same", with_cookie()).status, "200 OK");
  auto seen = server.requests();
  // One request for the redirect and one for its target; the 302 does not set off the fallback to
  // the older path.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].authorization, "Bearer syt_token") << "a redirect on the same origin keeps the token";

  auto answer = proxy_.answer("/_zorv/media/download/s/elsewhere", with_cookie());
  EXPECT_EQ(answer.status, "200 OK");
  // The redirect to the other origin is still followed and its body delivered; only the token is
  // left behind.
  EXPECT_EQ(body_of(answer), "gif");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].authorization, std::nullopt) << "the token went to another origin";
}

TEST_F(MediaProxyTest, PlainHttpOnlyForLoopback) {
  StubHomeserver plain(std::nullopt, [](const StubRequest&) {
    return StubAnswer{.status = 200, .content_type = "image/png", .body = "p", .location = {}};
  });
  proxy_.set_auth(fmt::format("http://127.0.0.1:{}", plain.port()), "t");
  EXPECT_EQ(proxy_.answer("/_zorv/media/download/s/id", with_cookie()).status, "200 OK");
  proxy_.set_auth("http://matrix.example.org", "t");
  EXPECT_EQ(proxy_.answer("/_zorv/media/download/s/id", with_cookie()).status, "502 Bad Gateway");
}

// A server spoken with before is met with its last session: no whole handshake again.
TEST(MediaFetch, TheNextConnectionToAServerResumesItsTlsSession) {
  const auto ok = [](const StubRequest&) { return StubAnswer{.status = 200, .content_type = "text/plain", .body = "ok", .location = {}}; };
  StubHomeserver first(trusted_tls(), ok);
  StubHomeserver second(trusted_tls(), ok);
  // A failed ASSERT leaves only this lambda, not the test; the comparisons of the resumed flags
  // further down still run.
  const auto fetch = [](const StubHomeserver& server, std::string_view host) {
    auto fetched = fetch_media(fmt::format("https://{}:{}/_matrix/client/v3/sync", host, server.port()), "syt_token", {});
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(fetched->status, 200u);
  };
  // Gives one flag for each request in the order the server recorded them, true where its
  // connection resumed an earlier TLS session.
  const auto resumed = [](StubHomeserver& server) {
    std::vector<bool> seen;
    for (const auto& request : server.requests()) seen.push_back(request.resumed_tls);
    return seen;
  };
  fetch(first, "localhost");
  fetch(first, "localhost");
  fetch(first, "localhost");
  EXPECT_EQ(resumed(first), (std::vector<bool>{false, true, true}));
  // Another server, or the same one by another name, is met with a whole handshake first.
  fetch(second, "localhost");
  // Same server and port, but another host name, so the session kept for "localhost" is not used
  // and the fourth flag of the first server is false. The fetch after it resumes the second
  // server's session, which shows that sessions for different servers are kept side by side.
  fetch(first, "127.0.0.1");
  fetch(second, "localhost");
  EXPECT_EQ(resumed(second), (std::vector<bool>{false, true}));
  EXPECT_EQ(resumed(first), (std::vector<bool>{false, true, true, false}));
}

TEST_F(MediaProxyTest, UntrustedCertificateIs502) {
  // A second, separate CA signs this certificate, while SSL_CERT_FILE names only the first one.
  auto stranger = livekit_test::TestPki::generate();
  StubHomeserver server(zorv_test::StubTls{stranger.server_certificate_pem, stranger.server_key_pem},
                        [](const StubRequest&) { return StubAnswer{}; });
  sign_in(server);
  EXPECT_EQ(proxy_.answer("/_zorv/media/download/s/id", with_cookie()).status, "502 Bad Gateway");
  // The handshake fails before any request is sent, so the token does not reach this server.
  EXPECT_TRUE(server.requests().empty());
}

// Through the local server, as the page's elements reach it.
TEST_F(MediaProxyTest, ThroughTheLocalServer) {
  StubHomeserver server(trusted_tls(), [](const StubRequest&) {
    return StubAnswer{.status = 200, .content_type = "audio/ogg", .body = "OggS", .location = {}};
  });
  sign_in(server);
  auto listener = net::bind_loopback(0).value();
  // The kernel picks the port, and it has to be read before the listener is moved into the server.
  // The Host header below uses it too.
  auto port = net::local_port(listener);
  auto local = LocalServer::start(std::move(listener),
                                  {.port = port, .media = [this](std::string_view t, const std::vector<std::string>& h) {
                                     return proxy_.answer(t, h);
                                   }}).value();
  net::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A HEAD request: the length of the 4-byte body is announced, but the body itself must not
  // follow the headers.
  auto request = fmt::format("HEAD /_zorv/media/download/s/id HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n\r\n", port,
                             with_cookie()[0]);
  net::write_all(fd.get(), request.data(), request.size());
  std::string got;
  char buf[4096];
  // Reads until the server closes the connection, as its "Connection: close" promises; otherwise
  // the loop would not end.
  for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nContent-Type: audio/ogg\r\nContent-Length: 4\r\n"
                 "Cache-Control: private, max-age=86400\r\n" + kSafety + "Connection: close\r\n\r\n");
}

}  // namespace
}  // namespace zorv_lib::media
