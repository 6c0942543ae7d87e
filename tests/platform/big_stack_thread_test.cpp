#include "platform/big_stack_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

namespace kestrava::platform {
namespace {

TEST(BigStackThread, RunsTheWorkOnAnotherThreadWithTheRequestedStackAndWaits) {
  constexpr std::size_t kStack = 8 * 1024 * 1024;
  std::size_t stack = 0;
  std::thread::id worker;
  char big_frame_touched = 0;
  const bool started = run_on_thread_with_stack(kStack, [&] {
    worker = std::this_thread::get_id();
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    // More than a default 2 MiB thread stack of some platforms could take.
    volatile char frame[6 * 1024 * 1024];
    frame[0] = 1;
    frame[sizeof frame - 1] = 1;
    big_frame_touched = frame[0] + frame[sizeof frame - 1];
  });
  ASSERT_TRUE(started);
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_GE(stack, kStack);
  EXPECT_EQ(big_frame_touched, 2);
}

TEST(BigStackThread, ReportsAThreadThatCannotBeCreated) {
  bool ran = false;
  // No system gives a thread a stack of this size.
  EXPECT_FALSE(run_on_thread_with_stack(static_cast<std::size_t>(1) << 62, [&] { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kestrava::platform
