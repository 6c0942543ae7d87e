#include "app/manifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "base/product.h"

namespace kestrava {
namespace {

namespace fs = std::filesystem;

// A content policy as its directives: name -> sources.
using Policy = std::map<std::string, std::set<std::string>>;

// Directives separated by ';', each a name followed by its sources. A directive named
// twice is a fault (browsers ignore the second).
Policy parse_policy(const std::string& text) {
  Policy policy;
  std::stringstream directives(text);
  std::string directive;
  while (std::getline(directives, directive, ';')) {
    std::stringstream words(directive);
    std::string name;
    if (!(words >> name)) continue;
    EXPECT_FALSE(policy.contains(name)) << name << " named twice in " << text;
    auto& sources = policy[name];
    for (std::string source; words >> source;) sources.insert(source);
  }
  return policy;
}

// Whether `directive` (or default-src in its place) lists `source`.
bool allows(const Policy& policy, const std::string& directive, const std::string& source) {
  auto it = policy.find(directive);
  if (it == policy.end()) it = policy.find("default-src");
  return it != policy.end() && it->second.contains(source);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The manifest as the program builds it; a failure to build it fails the test.
Manifest built() {
  Result<Manifest> made = materialise_manifest();
  EXPECT_TRUE(made.ok()) << made.message();
  return made.ok() ? std::move(made).value() : Manifest{};
}

// The program is the product, at the project's version, with one window that shows a
// compiled-in page at a size it may take, under the page's grants.
TEST(Manifest, DescribesTheProgramAndItsOneWindow) {
  const Manifest m = built();
  EXPECT_EQ(m.identity.identifier, product::kIdentifier);
  EXPECT_EQ(m.window.identifier, m.identity.identifier) << "the web view's storage folder";
  EXPECT_EQ(m.identity.version, KESTRAVA_PROJECT_VERSION);
  EXPECT_FALSE(m.identity.product_name.empty());
  EXPECT_EQ(m.window.title, m.identity.product_name);
  EXPECT_TRUE(std::regex_match(m.identity.package_name, std::regex("[a-z0-9][a-z0-9.+-]+")))
      << m.identity.package_name;

  const shell::WindowSpec& window = m.window;
  EXPECT_TRUE(m.permissions.windows.contains(window.label)) << "the page's grants hold there";
  EXPECT_NE(shell::find_page_file(m.page_files, "/" + window.page), nullptr) << window.page;
  EXPECT_GT(window.min_inner_size.width, 0);
  EXPECT_GT(window.min_inner_size.height, 0);
  EXPECT_LE(window.min_inner_size.width, window.inner_size.width);
  EXPECT_LE(window.min_inner_size.height, window.inner_size.height);
  EXPECT_GT(window.icon_side, 0);
  EXPECT_EQ(window.icon_rgba.size(),
            static_cast<std::size_t>(window.icon_side * window.icon_side * 4))
      << "a square of RGBA pixels";
}

TEST(Manifest, EveryFileOfThePageIsCompiledIn) {
  const Manifest m = built();
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(KESTRAVA_UI_DIR))
    if (entry.is_regular_file()) files.insert("/" + entry.path().filename().string());
  std::set<std::string> compiled;
  for (const shell::PageFile& file : m.page_files) compiled.insert(std::string(file.key));
  EXPECT_EQ(compiled, files);
}

// The policy is the product's, and it lets the page load what its document names and
// reach a control plane at any http or https address and port.
TEST(Manifest, ContentPolicyAllowsWhatThePageNeeds) {
  const Manifest m = built();
  EXPECT_EQ(m.content_policy, product::kContentPolicy);
  const Policy policy = parse_policy(m.content_policy);
  EXPECT_EQ(policy.at("default-src"), std::set<std::string>{"'self'"});
  EXPECT_TRUE(allows(policy, "connect-src", "http://*:*"));
  EXPECT_TRUE(allows(policy, "connect-src", "https://*:*"));

  const std::string document = read_file(fs::path(KESTRAVA_UI_DIR) / m.window.page);
  ASSERT_FALSE(document.empty());
  struct Need {
    std::regex found;  // in the document
    std::string directive;
    std::string source;
  };
  const Need needs[] = {
      {std::regex(R"(<script[^>]*\ssrc=)"), "script-src", "'self'"},
      {std::regex(R"(<script(?![^>]*\ssrc=)[^>]*>)"), "script-src", "'unsafe-inline'"},
      {std::regex(R"(<link[^>]*rel="stylesheet")"), "style-src", "'self'"},
      {std::regex(R"(<style|\sstyle=")"), "style-src", "'unsafe-inline'"},
      {std::regex(R"(<img[^>]*src="data:)"), "img-src", "data:"},
  };
  for (const Need& need : needs) {
    if (std::regex_search(document, need.found))
      EXPECT_TRUE(allows(policy, need.directive, need.source))
          << need.directive << " " << need.source;
  }
}

TEST(Manifest, WindowIconIsTheSixteenPixelImageAsRgba) {
  const shell::WindowSpec described = materialise_manifest()->window;
  ASSERT_EQ(described.icon_side, 16);
  ASSERT_EQ(described.icon_rgba.size(), 1024u);
  // The corner lies outside the rounded square; the middle of the top edge is accent blue.
  EXPECT_EQ(described.icon_rgba[3], 0);
  const std::size_t top_middle = (0 * 16 + 8) * 4;
  EXPECT_EQ(described.icon_rgba[top_middle + 0], 0x5e);
  EXPECT_EQ(described.icon_rgba[top_middle + 1], 0xa1);
  EXPECT_EQ(described.icon_rgba[top_middle + 2], 0xff);
  EXPECT_EQ(described.icon_rgba[top_middle + 3], 0xff);
}

}  // namespace
}  // namespace kestrava
