/*
 * Forwards UDP packets on loopback between participants and server ports, holding each for a set
 * delay and dropping a share of the media bound for the participant. One thread polls every
 * socket, passes what arrives to from_participant or from_server, and sends queued packets when
 * they fall due. The maps of sockets, the fault and the drop count are shared with callers under
 * the mutex, while the queue and the random generator belong to the thread alone. A caller that
 * adds a socket or stops the relay has to poke the eventfd, and packets still queued at the stop
 * are not sent.
 */
#include "media/link_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <queue>
#include <random>
#include <thread>
#include <vector>

namespace livekit_test::media {

namespace {

using Clock = std::chrono::steady_clock;

int open_socket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at zero, so the kernel picks a free one, which port_of reads back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// The address sits above the low 16 bits and the port in them, both in network order, so two ports
// of one address give different keys.
uint64_t key_of(const sockaddr_in& a) { return (uint64_t{a.sin_addr.s_addr} << 16) | a.sin_port; }

// RTP (not RTCP, STUN or DTLS): version 2 and a payload type outside RTCP's 192..223.
bool is_media(const std::vector<uint8_t>& p) {
  // The top two bits of the first byte are the version. A second byte of 200, an RTCP sender
  // report, is refused; payload type 96 reads as 96, or 224 with the marker bit, and passes.
  return p.size() >= 12 && (p[0] & 0xC0) == 0x80 && !(p[1] >= 192 && p[1] <= 223);
}

}  // namespace

struct LinkRelay::Impl {
  struct Back {
    int fd;
    sockaddr_in participant;
    size_t front;
  };
  struct Front {
    int fd;
    uint16_t server_port;
    std::map<uint64_t, int> backs;  // participant address -> back socket
  };
  struct Pending {
    Clock::time_point due;
    uint64_t order;
    int fd;
    sockaddr_in to;
    std::vector<uint8_t> bytes;
    // With std::greater this puts the earliest packet on top; packets due at the same instant
    // leave in the order they were queued.
    bool operator>(const Pending& o) const { return due != o.due ? due > o.due : order > o.order; }
  };

  mutable std::mutex mutex;
  std::vector<Front> fronts;
  std::map<int, Back> backs;  // by back socket
  LinkFault fault;
  uint64_t dropped = 0;
  bool stop = false;
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  std::thread thread;

  // Relay thread only.
  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> pending;
  uint64_t next_order = 0;
  std::mt19937 random{7};

  // Wakes the thread out of poll, so that it sees a stop or a new front socket at once instead of
  // at the next timeout.
  void poke() {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  void enqueue(int fd, sockaddr_in to, std::vector<uint8_t> bytes, std::chrono::milliseconds delay) {
    pending.push(Pending{Clock::now() + delay, next_order++, fd, to, std::move(bytes)});
  }

  void flush() {
    const auto now = Clock::now();
    while (!pending.empty() && pending.top().due <= now) {
      const auto& p = pending.top();
      (void)::sendto(p.fd, p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&p.to), sizeof p.to);
      pending.pop();
    }
  }

  // A packet from the participant at a front port: on to the server from its own back socket.
  void from_participant(size_t front, const sockaddr_in& from, std::vector<uint8_t> bytes) {
    int back_fd;
    uint16_t server_port;
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mutex);
      auto& f = fronts[front];
      server_port = f.server_port;
      delay = fault.delay;
      auto it = f.backs.find(key_of(from));
      if (it == f.backs.end()) {
        back_fd = open_socket();
        // The packet is lost, but nothing was recorded for this address, so its next packet tries
        // again.
        if (back_fd < 0) return;
        f.backs[key_of(from)] = back_fd;
        backs[back_fd] = Back{back_fd, from, front};
      } else {
        back_fd = it->second;
      }
    }
    enqueue(back_fd, loopback(server_port), std::move(bytes), delay);
  }

  // A packet of the server at a back socket: to the participant from the front port.
  void from_server(int back_fd, std::vector<uint8_t> bytes) {
    int front_fd;
    sockaddr_in to;
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mutex);
      // Back sockets are not removed while the thread runs, so the lookup finds every descriptor
      // the poll list took from this map.
      auto& b = backs.at(back_fd);
      front_fd = fronts[b.front].fd;
      to = b.participant;
      delay = fault.delay;
      // With a loss of 0.1, a draw below 0.1 drops the packet. STUN, DTLS and RTCP skip the draw,
      // so the connection itself stays up while media suffers.
      if (fault.loss > 0 && is_media(bytes) && std::uniform_real_distribution<double>(0, 1)(random) < fault.loss) {
        ++dropped;
        return;
      }
    }
    enqueue(front_fd, to, std::move(bytes), delay);
  }

  void run() {
    std::vector<uint8_t> buffer(65536);
    for (;;) {
      // Built afresh each round, because both front_for and from_participant add sockets. Slot 0
      // of both lists is the eventfd, so the indexes of fds and roles stay in step.
      std::vector<pollfd> fds{{wake, POLLIN, 0}};
      std::vector<std::pair<bool, size_t>> roles{{false, 0}};  // (is back, front index or back fd)
      {
        std::lock_guard lock(mutex);
        if (stop) return;
        for (size_t i = 0; i < fronts.size(); ++i) {
          fds.push_back({fronts[i].fd, POLLIN, 0});
          roles.emplace_back(false, i);
        }
        for (auto& [fd, b] : backs) {
          fds.push_back({fd, POLLIN, 0});
          roles.emplace_back(true, static_cast<size_t>(fd));
        }
      }
      int timeout = 50;
      if (!pending.empty()) {
        // Rounded up, since a remaining 0.4 ms cut to 0 would make poll return at once and spin
        // until the packet is due. An overdue packet gives a negative wait, clamped to 0.
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(pending.top().due - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<int64_t>(wait, 0, 50));
      }
      ::poll(fds.data(), fds.size(), timeout);
      if (fds[0].revents & POLLIN) {
        uint64_t n;
        (void)!::read(wake, &n, sizeof n);
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        for (;;) {
          sockaddr_in from{};
          socklen_t len = sizeof from;
          auto got = ::recvfrom(fds[i].fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
          // The sockets do not block, so an error here normally means that this one is drained.
          if (got < 0) break;
          std::vector<uint8_t> bytes(buffer.begin(), buffer.begin() + got);
          if (roles[i].first)
            from_server(fds[i].fd, std::move(bytes));
          else
            from_participant(roles[i].second, from, std::move(bytes));
        }
      }
      flush();
    }
  }
};

std::shared_ptr<LinkRelay> LinkRelay::create() { return std::shared_ptr<LinkRelay>(new LinkRelay()); }

LinkRelay::LinkRelay() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

LinkRelay::~LinkRelay() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stop = true;
  }
  impl_->poke();
  // The thread uses these descriptors until it returns, so they are closed only after the join.
  impl_->thread.join();
  for (auto& f : impl_->fronts) ::close(f.fd);
  for (auto& [fd, b] : impl_->backs) ::close(fd);
  ::close(impl_->wake);
}

std::optional<uint16_t> LinkRelay::front_for(uint16_t server_port) {
  std::lock_guard lock(impl_->mutex);
  for (auto& f : impl_->fronts)
    if (f.server_port == server_port) return port_of(f.fd);
  int fd = open_socket();
  if (fd < 0) return std::nullopt;
  impl_->fronts.push_back(Impl::Front{fd, server_port, {}});
  // The thread may be waiting on a list that lacks the new socket.
  impl_->poke();
  return port_of(fd);
}

void LinkRelay::set_fault(LinkFault fault) {
  std::lock_guard lock(impl_->mutex);
  // Applies to packets queued from now on. Those already waiting keep their due time, so after the
  // delay is shortened later packets can overtake them.
  impl_->fault = fault;
}

uint64_t LinkRelay::dropped() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->dropped;
}

}  // namespace livekit_test::media
