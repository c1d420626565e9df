/*
 * Formats HTTP/1.1 answer heads as text and writes them to a socket, with a body where the answer
 * has one.
 */
#include "media/http_write.h"

#include <fmt/format.h>

#include "net/socket.h"

namespace zorv_lib::media {

std::string http_status_head(std::string_view status) {
  return fmt::format("HTTP/1.1 {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status);
}

std::string http_response_head(std::string_view status, std::string_view content_type, std::size_t body_length,
                               std::string_view extra_headers) {
  // The extra headers go in with no separator, so a last line lacking its CR LF would run into
  // "Connection: close"; an empty text adds nothing.
  return fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n", status,
                     content_type, body_length, extra_headers);
}

void write_http_status(int socket, std::string_view status) {
  auto head = http_status_head(status);
  net::write_all(socket, head.data(), head.size());
}

void write_http_response(int socket, std::string_view method, std::string_view status, std::string_view content_type,
                         std::span<const std::uint8_t> body, std::string_view extra_headers) {
  auto head = http_response_head(status, content_type, body.size(), extra_headers);
  // The comparison is case-sensitive: "get" sends the head alone, like HEAD.
  net::write_all(socket, head, method == "GET" ? body : std::span<const std::uint8_t>());
}

}  // namespace zorv_lib::media
