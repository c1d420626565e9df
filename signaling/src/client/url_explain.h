#pragma once
// Why a text is not a usable server URL, in words a person can act on.
#include <optional>
#include <string>
#include <string_view>

namespace livekit::signal_client {

// The first problem found in `url` ("the URL is empty", "the URL contains a space at
// position 9", ...). Meant for texts the URL parser refused; for a text it accepts the
// answer is a generic "the URL is not valid".
std::string explain_url_problem(std::string_view url);

// What is wrong with a URL's port text (digits, at most 65535); nullopt when nothing is.
std::optional<std::string> port_problem(std::string_view port);

// ASCII lower case; hosts compare without regard to case.
std::string ascii_lower(std::string_view text);

}  // namespace livekit::signal_client
