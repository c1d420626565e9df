// The network watcher in a network namespace of its own: addresses the test adds to and removes
// from its interface are seen, loopback and link-local ones are not. The namespace's only
// interface is the loopback one, which takes other addresses as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "network/network_watcher.h"
#include "zorv_test/eventually.h"

namespace zorv_lib::network {
namespace {

using namespace std::chrono_literals;

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Waits until `calls` reaches `count` (or a generous limit passes).
bool reaches(const std::atomic<int>& calls, int count) {
  return zorv_test::eventually([&] { return calls.load() >= count; }, 5s);
}

TEST(NetworkNamespace, AddressChangesAreSeenOncePerChange) {
  EXPECT_FALSE(address_set().contains("lo 10.77.0.1"));
  auto calls = std::make_shared<std::atomic<int>>(0);
  start_network_watcher([calls] { ++*calls; }, {.interval = 20ms});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls->load(), 0) << "an unchanged network emitted";

  ASSERT_TRUE(sh("ip addr add 10.77.0.1/24 dev lo"));
  ASSERT_TRUE(reaches(*calls, 1));
  EXPECT_TRUE(address_set().contains("lo 10.77.0.1"));

  // Link-local and loopback addresses come and go unseen.
  ASSERT_TRUE(sh("ip addr add 169.254.3.4/16 dev lo && ip addr add 127.0.0.9/8 dev lo"));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(calls->load(), 1);

  ASSERT_TRUE(sh("ip addr del 10.77.0.1/24 dev lo"));
  ASSERT_TRUE(reaches(*calls, 2));
  EXPECT_FALSE(address_set().contains("lo 10.77.0.1"));
}

// The kernel's notices wake the watcher: an hour between comparisons would otherwise see nothing.
TEST(NetworkNamespace, AnAddressIsSeenWithoutWaitingForTheInterval) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  start_network_watcher([calls] { ++*calls; }, {.interval = std::chrono::hours(1)});
  // The watcher's first listing and its socket are made on its own thread.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(sh("ip addr add 10.78.0.1/24 dev lo"));
  EXPECT_TRUE(reaches(*calls, 1));
  ASSERT_TRUE(sh("ip addr del 10.78.0.1/24 dev lo"));
  EXPECT_TRUE(reaches(*calls, 2));
}

}  // namespace
}  // namespace zorv_lib::network
