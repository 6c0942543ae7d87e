#include <gtest/gtest.h>

#include "host_support.h"

int main(int argc, char** argv) {
  kestrava::test::prepare_test_process();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
