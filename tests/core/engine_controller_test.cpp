// The controller the host writes into an engine's document, read back from it: how a later
// run of the host finds the controller of an engine an earlier run started.
#include <gtest/gtest.h>

#include "core/engine_controller.h"

namespace kestrava {
namespace {

using nlohmann::json;

TEST(ControllerOfTest, ReadsBackWhatPutControllerWrote) {
  json document = json::parse(R"({"experimental": {"clash_api": {"default_mode": "global",
      "external_controller": "0.0.0.0:9090", "secret": "page-secret"}}})");
  put_controller(document, {43210, "host-secret"});
  const std::optional<EngineController> read = controller_of(document);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->port, 43210);
  EXPECT_EQ(read->secret, "host-secret");
}

// Anything but the host's own form is no controller the host knows: it never asks an address
// it did not choose, nor one without a secret.
TEST(ControllerOfTest, AnythingElseIsNone) {
  const char* const cases[] = {
      R"(null)",
      R"({})",
      R"({"experimental": []})",
      R"({"experimental": {"clash_api": "127.0.0.1:9090"}})",
      R"({"experimental": {"clash_api": {"external_controller": "127.0.0.1:9090"}}})",
      R"({"experimental": {"clash_api": {"external_controller": "127.0.0.1:9090", "secret": ""}}})",
      R"({"experimental": {"clash_api": {"external_controller": "0.0.0.0:9090", "secret": "s"}}})",
      R"({"experimental": {"clash_api": {"external_controller": "[::1]:9090", "secret": "s"}}})",
      R"({"experimental": {"clash_api": {"external_controller": "127.0.0.1:", "secret": "s"}}})",
      R"({"experimental": {"clash_api": {"external_controller": "127.0.0.1:0", "secret": "s"}}})",
      R"({"experimental": {"clash_api": {"external_controller": "127.0.0.1:65536", "secret": "s"}}})",
      R"({"experimental": {"clash_api": {"external_controller": "127.0.0.1:90x", "secret": "s"}}})",
      R"({"experimental": {"clash_api": {"external_controller": "127.0.0.1:-1", "secret": "s"}}})",
      R"({"experimental": {"clash_api": {"external_controller": 9090, "secret": "s"}}})",
      R"({"experimental": {"clash_api": {"external_controller": "127.0.0.1:9090", "secret": 7}}})",
  };
  for (const char* text : cases) EXPECT_FALSE(controller_of(json::parse(text))) << text;
}

}  // namespace
}  // namespace kestrava
