/*
 * Watches the computer's addresses from one detached thread and calls back when the set differs
 * from the last one seen. Kernel notices only wake the thread; the decision comes from comparing
 * two full samples, so repeated notices do no harm. Where the notices cannot be had, or fail
 * later, the thread samples at the interval for good.
 */
#include "network/network_watcher.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <iterator>
#include <thread>

#include "lib/log.h"

namespace zorv_lib::network {
namespace {

// Expects an IPv4 or IPv6 address: any other family would be read as IPv6, so address_set checks
// the family first.
bool left_out(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    // The address is stored in network order, so the first byte is the first number on any
    // machine: 127.x.x.x and 169.254.x.x are left out.
    auto bytes = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
    return bytes[0] == 127 || (bytes[0] == 169 && bytes[1] == 254);
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  return IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_LINKLOCAL(&v6);
}

// A socket that becomes readable whenever an address is added or removed; -1 where there is none.
int address_notices() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Blocks until the next notice (or `fd` fails: then false), and reads all that came with it.
bool next_notice(int fd) {
  pollfd waiting{fd, POLLIN, 0};
  while (::poll(&waiting, 1, -1) < 0)
    if (errno != EINTR) return false;
  char buffer[8192];
  // One change can send several notices; reading until the socket is empty makes them one wake-up.
  // MSG_DONTWAIT ends the loop with EAGAIN instead of blocking, and that is the successful way
  // out.
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    // A full socket drops notices (ENOBUFS): the comparison after it catches up all the same.
    if (n > 0 || (n < 0 && (errno == ENOBUFS || errno == EINTR))) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

}  // namespace

AddressSet address_set() {
  AddressSet set;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return set;
  for (auto* entry = list; entry; entry = entry->ifa_next) {
    const auto* address = entry->ifa_addr;
    // An interface may have no address at all, so the null check has to come before the family is
    // read.
    if (!address || (address->sa_family != AF_INET && address->sa_family != AF_INET6) || left_out(address)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = address->sa_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    if (!::inet_ntop(address->sa_family, raw, text, sizeof text)) continue;
    // With the interface's name in the text, an address that moves from one interface to another
    // counts as one gone and one come.
    set.insert(std::string(entry->ifa_name) + " " + text);
  }
  ::freeifaddrs(list);
  return set;
}

Change compare(const AddressSet& before, const AddressSet& after) {
  Change change;
  // Each test adds 0 or 1: from {a, b} to {b, c}, one came and one went.
  for (const auto& text : after) change.came += !before.contains(text);
  for (const auto& text : before) change.went += !after.contains(text);
  return change;
}

void start_network_watcher(std::function<void()> changed, WatcherOptions options) {
  std::thread([changed = std::move(changed), options = std::move(options)] {
    ::pthread_setname_np(::pthread_self(), "zorv-network");
    // Opened before the first sample, so a change between the two still leaves a notice to wake
    // on.
    int notices = options.notices ? address_notices() : -1;
    auto last = options.sample();
    for (;;) {
      // After a failure the same round goes on to sleep and compare, so a change that came with it
      // is still found.
      if (notices >= 0 && !next_notice(notices)) {
        ::close(notices);
        notices = -1;
      }
      if (notices < 0) std::this_thread::sleep_for(options.interval);
      auto now = options.sample();
      // Notices also come for addresses that are left out of the set, or for one merely renewed;
      // these end here without a call.
      if (now == last) continue;
      auto change = compare(last, now);
      log("zorv_lib::network")->info("the network changed: {} addresses came, {} went", change.came, change.went);
      last = std::move(now);
      // Runs on this thread, so the next comparison waits until it returns.
      changed();
    }
  }).detach();
}

}  // namespace zorv_lib::network
