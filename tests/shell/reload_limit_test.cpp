// How often a page whose process fails is loaded again, and what the Backend base does once
// it keeps failing, with the null backend standing in for a platform.
#include "shell/reload_limit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "null_backend.h"

namespace kestrava::shell {
namespace {

using std::chrono::seconds;

struct Step {
  int at_seconds;
  bool allowed;
};

TEST(ReloadLimit, AllowsThreeReloadsInAnyMinute) {
  const Step steps[] = {
      {0, true},   {1, true},   {2, true},   {3, false},  // the fourth within a minute
      {59, false},                                        // still within a minute of the first
      {60, true},                                         // the first has left the minute
      {61, true},  {61, false}, {62, true},  {62, false},
      {200, true}, {200, true}, {200, true}, {200, false},
  };
  ReloadLimit limit(3, seconds(60));
  const auto start = ReloadLimit::Clock::time_point{};
  for (const Step& step : steps)
    EXPECT_EQ(limit.take(start + seconds(step.at_seconds)), step.allowed)
        << "at " << step.at_seconds;
}

constexpr const char* kKeepsFailing = "Kestrava will quit: the page in its window keeps failing.";

// One failure of the page's process after another, each reloaded when the base asks for it
// (and the reload then gives what the case says); what the user was told and asked for.
struct FailureCase {
  const char* name;
  std::vector<bool> reloads_work;  // one failure each; whether the reload it asks for succeeds
  int reloads;                     // the reloads asked for
  bool told;                       // the box shown once, after the last failure
};

TEST(PageThatKeepsFailing, IsReloadedThreeTimesThenTheUserIsToldAndTheProgramQuitsWhenAsked) {
  const FailureCase cases[] = {
      {"failures within the limit", {true, true, true}, 3, false},
      {"a fourth failure within the minute", {true, true, true, true}, 3, true},
      {"failures after the box are not answered", {true, true, true, true, true, true}, 3, true},
      {"a reload that cannot be made", {true, false}, 2, true},
  };
  for (const FailureCase& c : cases) {
    test::NullBackend backend;
    int quit_requests = 0;
    backend.on_quit_request([&] { ++quit_requests; });
    int reloads = 0;
    for (const bool works : c.reloads_work)
      backend.fail_page([&] {
        ++reloads;
        return works;
      });
    EXPECT_EQ(reloads, c.reloads) << c.name;
    EXPECT_EQ(backend.boxes,
              c.told ? std::vector<std::string>{kKeepsFailing} : std::vector<std::string>{})
        << c.name;
    // The program goes only once the user has closed the box, and then as any quit goes.
    EXPECT_EQ(quit_requests, 0) << c.name;
    backend.close_boxes();
    EXPECT_EQ(quit_requests, c.told ? 1 : 0) << c.name;
    EXPECT_FALSE(backend.quit_status.has_value()) << c.name;
  }
}

// Without a quit handler a quit request ends the loop with status 0: so does a page that
// keeps failing.
TEST(PageThatKeepsFailing, WithoutAQuitHandlerEndsTheLoopWithStatusZero) {
  test::NullBackend backend;
  for (int failure = 0; failure < 4; ++failure) backend.fail_page([] { return true; });
  ASSERT_EQ(backend.boxes.size(), 1u);
  EXPECT_FALSE(backend.quit_status.has_value());
  backend.close_boxes();
  EXPECT_EQ(backend.quit_status, 0);
}

}  // namespace
}  // namespace kestrava::shell
