// The test media server as a program of its own, for tests that run whole programs against it:
//   zorv_livekit_media_server --port <port> --key <api key> --secret <api secret>
// It listens on 127.0.0.1 (port 0: any free one), prints "listening <ws url>" on one line,
// detects speakers, admits only room tokens signed with the given key's secret, and ends when
// its standard input closes (so it never outlives the test that started it). Lines on its
// input are faults and questions, each answered with one line:
//   shift-video-timestamps <ticks>   video it sends moves its RTP timestamps by <ticks> more
//                                    (modulo 2^32); answered "shifted"
//   frames <room>                    how the frames published in the room reached the server:
//                                    answered "frames audio <sealed> <clear> video <sealed> <clear>",
//                                    sealed meaning laid out as the frame cryptor seals them
//   participant <room> <identity>    whether that identity is in the room: answered "present" or
//                                    "absent"
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "livekit_test/media_server.h"

namespace {

int usage(const char* why) {
  std::cerr << "zorv_livekit_media_server: " << why << "\n"
            << "usage: zorv_livekit_media_server --port <port> --key <api key> --secret <api secret>\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  livekit_test::MediaServer::Options options;
  options.detect_speakers = true;
  options.count_frames = true;
  options.credentials = {};
  bool port_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage("every option takes a value");
    std::string value = argv[++i];
    if (arg == "--port") {
      char* end = nullptr;
      long port = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || port < 0 || port > 65535) return usage("the port is not a number from 0 to 65535");
      options.port = static_cast<uint16_t>(port);
      port_given = true;
    } else if (arg == "--key") {
      options.credentials.key = value;
    } else if (arg == "--secret") {
      options.credentials.secret = value;
    } else {
      return usage("unknown option");
    }
  }
  if (!port_given || options.credentials.key.empty() || options.credentials.secret.empty())
    return usage("--port, --key and --secret are needed");

  livekit_test::MediaServer server(options);
  std::cout << "listening " << server.url() << std::endl;
  // Ends with its input.
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    uint64_t ticks = 0;
    std::string room;
    if (word == "shift-video-timestamps" && words >> ticks && ticks <= UINT32_MAX) {
      server.shift_video_timestamps(static_cast<uint32_t>(ticks));
      std::cout << "shifted" << std::endl;
    } else if (std::string identity; word == "participant" && words >> room >> identity) {
      std::cout << (server.participant(room, identity) ? "present" : "absent") << std::endl;
    } else if (word == "frames" && words >> room) {
      const auto seen = server.frames_seen(room);
      std::cout << "frames audio " << seen.audio_sealed << " " << seen.audio_clear << " video " << seen.video_sealed
                << " " << seen.video_clear << std::endl;
    } else {
      std::cout << "unknown request" << std::endl;
    }
  }
  return 0;
}
