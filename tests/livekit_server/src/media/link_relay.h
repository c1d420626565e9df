#pragma once
// A UDP relay between a participant and the server's end of one of its peer connections, so
// that a test can make that link lossy and slow (this kernel has no netem). The server tells the
// participant the relay's ports instead of its own candidates; each port forwards to one server
// candidate, from a socket of its own per participant address, so the server learns the relay as
// the participant's address and answers through it.
//
//   auto relay = LinkRelay::create();
//   auto port = relay->front_for(server_port);     // announce 127.0.0.1:port instead
//   relay->set_fault({.loss = 0.1, .delay = std::chrono::milliseconds(200)});
//
// One thread of its own moves the packets; every member may be called from any thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace livekit_test::media {

struct LinkFault {
  double loss = 0;                     // share of media (RTP) packets towards the participant dropped
  std::chrono::milliseconds delay{0};  // added to every packet, both ways
};

class LinkRelay {
 public:
  static std::shared_ptr<LinkRelay> create();
  ~LinkRelay();
  LinkRelay(const LinkRelay&) = delete;
  LinkRelay& operator=(const LinkRelay&) = delete;

  // The relay port on 127.0.0.1 that forwards to the server's UDP port `server_port` on
  // 127.0.0.1 (made on first ask); none when no socket could be made.
  std::optional<uint16_t> front_for(uint16_t server_port);
  void set_fault(LinkFault fault);
  // Media packets dropped so far.
  uint64_t dropped() const;

  struct Impl;

 private:
  LinkRelay();
  std::unique_ptr<Impl> impl_;
};

}  // namespace livekit_test::media
