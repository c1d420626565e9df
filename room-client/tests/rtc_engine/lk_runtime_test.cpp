// The shared WebRTC runtime: one while anyone holds it, a fresh one after the last let go.
#include <gtest/gtest.h>

#include <thread>

#include "rtc_engine/lk_runtime.h"

namespace livekit::rtc_engine {
namespace {

TEST(LkRuntimeTest, SharedWhileHeldAndMadeAfreshAfterTheLastHolder) {
  std::shared_ptr<LkRuntime> first, second;
  std::thread t1([&] { first = LkRuntime::instance(); });
  std::thread t2([&] { second = LkRuntime::instance(); });
  t1.join();
  t2.join();
  ASSERT_TRUE(first && first->pc_factory());
  EXPECT_EQ(first, second) << "two callers at once get the same runtime";
  std::weak_ptr<LkRuntime> gone = first;
  std::weak_ptr<livekit_ffi::PeerConnectionFactory> old_factory = first->pc_factory();
  first.reset();
  EXPECT_FALSE(gone.expired()) << "still held";
  second.reset();
  EXPECT_TRUE(gone.expired());
  EXPECT_TRUE(old_factory.expired()) << "the factory went with its runtime";
  auto fresh = LkRuntime::instance();
  ASSERT_TRUE(fresh && fresh->pc_factory());
}

}  // namespace
}  // namespace livekit::rtc_engine
