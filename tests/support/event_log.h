// The host events a test receives, as the page would: the measuring runs' batches.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kestrava::test {

using nlohmann::json;

// Every event the host sent, as the page would receive it.
class EventLog {
 public:
  void add(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    texts_.push_back(text);
  }
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> lock(mu_);
    return texts_;
  }
  std::vector<json> of_run(std::uint64_t run) {
    std::vector<json> events;
    for (const std::string& text : texts()) {
      json event = json::parse(text);
      if (event.at("run") == run) events.push_back(std::move(event));
    }
    return events;
  }
  bool run_done(std::uint64_t run) {
    for (const json& event : of_run(run)) {
      if (event.at("done").get<bool>()) return true;
    }
    return false;
  }
  // The run's results by tag; a tag reported twice fails the test.
  std::map<std::string, json> results(std::uint64_t run) {
    std::map<std::string, json> by_tag;
    for (const json& event : of_run(run)) {
      for (const json& result : event.at("results")) {
        EXPECT_TRUE(by_tag.emplace(result.at("tag").get<std::string>(), result).second)
            << "reported twice: " << result.dump();
      }
    }
    return by_tag;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> texts_;
};

}  // namespace kestrava::test
