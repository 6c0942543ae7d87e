#include "shell/reload_limit.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kestrava::shell
