#include <gtest/gtest.h>

#include <string>

#include "base/product.h"
#include "core/records.h"

namespace kestrava {
namespace {

TEST(StatusReplyTest, IsCompactJsonWithMembersInOrder) {
  struct Case {
    StatusReply reply;
    std::string bytes;
  };
  // A running engine's listener, for SOCKS and HTTP alike.
  const std::string listeners = std::string(R"("local_socks":")") + product::kListener +
                                R"(","local_http":")" + product::kListener + R"(")";
  const Case cases[] = {
      {{false, false},
       R"({"running":false,"proxy_enabled":false,"local_socks":null,"local_http":null})"},
      {{false, true},
       R"({"running":false,"proxy_enabled":true,"local_socks":null,"local_http":null})"},
      {{true, false}, R"({"running":true,"proxy_enabled":false,)" + listeners + "}"},
      {{true, true}, R"({"running":true,"proxy_enabled":true,)" + listeners + "}"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_text(Reply(c.reply)), c.bytes);
}

TEST(StatusReplyTest, ErrorIsAJsonString) {
  EXPECT_EQ(json_string("unknown path"), R"("unknown path")");
  EXPECT_EQ(json_string("write config.json: \"x\"\n"), R"("write config.json: \"x\"\n")");
  // A message that is not valid UTF-8 still becomes a string instead of an exception.
  EXPECT_EQ(json_string(std::string("bad \xff byte")).front(), '"');
}

// The page applies the state the event carries instead of asking for it.
TEST(StatusReplyTest, EngineEndedEventCarriesTheState) {
  EXPECT_EQ(engine_ended_event({false, false}),
            R"({"name":"engine-ended","state":{"running":false,"proxy_enabled":false,)"
            R"("local_socks":null,"local_http":null}})");
  // A put-back that failed leaves the switch on, and the page is told so.
  EXPECT_EQ(nlohmann::json::parse(engine_ended_event({false, true}))["state"]["proxy_enabled"],
            true);
}

}  // namespace
}  // namespace kestrava
