// Tells the web application when the computer's addresses change (a cable, a new Wi-Fi, a VPN),
// so it can reconnect at once: the thread "zorv-network" compares the addresses whenever the
// kernel tells of an address come or gone, and sleeps otherwise.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <string>

namespace zorv_lib::network {

// One text per address: "<interface name> <address>"; loopback and link-local ones left out.
using AddressSet = std::set<std::string>;

// The system's current addresses; empty when they cannot be listed.
AddressSet address_set();

struct Change {
  std::size_t came = 0;
  std::size_t went = 0;
};
Change compare(const AddressSet& before, const AddressSet& after);

struct WatcherOptions {
  // How often the addresses are compared where the kernel's notices cannot be had (or are not wanted).
  std::chrono::milliseconds interval{2000};
  std::function<AddressSet()> sample = address_set;
  // Compare on the kernel's address notices (a routing netlink socket) instead of every interval.
  bool notices = true;
};

// Starts the detached thread "zorv-network", which calls `changed` (after its log line) on
// every change, for the life of the process.
void start_network_watcher(std::function<void()> changed, WatcherOptions options = {});

}  // namespace zorv_lib::network
