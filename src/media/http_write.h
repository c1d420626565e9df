// The local server's two answer forms. Both end with "Connection: close"; write errors are
// ignored, since the connection is closed right after either way.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zorv_lib::media {

// "HTTP/1.1 {status}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
std::string http_status_head(std::string_view status);

// The head of a full answer; `extra_headers` is made of complete lines, each ending in CR LF.
std::string http_response_head(std::string_view status, std::string_view content_type, std::size_t body_length,
                               std::string_view extra_headers);

void write_http_status(int socket, std::string_view status);

// Writes the head and, for GET only, the body. Content-Length is the body's length for HEAD too.
void write_http_response(int socket, std::string_view method, std::string_view status, std::string_view content_type,
                         std::span<const std::uint8_t> body, std::string_view extra_headers);

}  // namespace zorv_lib::media
