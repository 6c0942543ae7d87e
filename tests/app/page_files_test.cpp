#include "shell/page_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "app/manifest_data.h"

namespace kestrava::shell {
namespace {

// Any policy: the document carries whichever one it is served with (the program's is the
// product's, checked with the manifest).
constexpr const char* kPolicy = "default-src 'self'";

std::string read_ui_file(const std::string& name) {
  std::ifstream in(std::string(KESTRAVA_UI_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The media type each kind of page file must be served with: the web view runs a module
// script only when it comes as JavaScript.
const std::map<std::string, std::string> kMediaTypes = {
    {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"}};

TEST(PageFiles, ServesEveryFileOfTheUiFolderDecompressedWithItsMediaType) {
  const auto files = manifest_data::page_files();
  std::size_t in_folder = 0;
  for (const auto& entry : std::filesystem::directory_iterator(KESTRAVA_UI_DIR)) {
    if (!entry.is_regular_file()) continue;
    ++in_folder;
    const std::string key = "/" + entry.path().filename().string();
    const PageFile* file = find_page_file(files, key);
    ASSERT_NE(file, nullptr) << key << " is not compiled in";
    const auto type = kMediaTypes.find(entry.path().extension().string());
    ASSERT_NE(type, kMediaTypes.end()) << key << " is of a kind the page has no type for";
    const std::string original = read_ui_file(entry.path().filename().string());
    EXPECT_LT(file->size, original.size()) << key << " is stored compressed";
    const Response response = serve_page_file(files, kPolicy, key);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.media_type, type->second) << key;
    EXPECT_EQ(response.body, original) << key;
  }
  EXPECT_EQ(files.size(), in_folder) << "compiled-in files that ui/ does not hold";
  for (const char* key : {"/index.html", "/style.css", "/app.js"}) {
    EXPECT_NE(find_page_file(files, key), nullptr) << key;
  }
}

TEST(PageFiles, OnlyTheDocumentCarriesTheContentPolicy) {
  const auto files = manifest_data::page_files();
  const Response document = serve_page_file(files, kPolicy, "/index.html");
  ASSERT_EQ(document.headers.size(), 1u);
  EXPECT_EQ(document.headers[0].first, "Content-Security-Policy");
  EXPECT_EQ(document.headers[0].second, kPolicy);
  EXPECT_TRUE(serve_page_file(files, kPolicy, "/app.js").headers.empty());
}

TEST(PageFiles, UnknownPathsGet404) {
  const auto files = manifest_data::page_files();
  for (const char* path :
       {"/", "", "/index.htm", "index.html", "/../ui/index.html", "/INDEX.HTML", "/index.html/"}) {
    EXPECT_EQ(serve_page_file(files, kPolicy, path).status, 404) << path;
  }
}

TEST(PageFiles, DamagedStreamIsNotServed) {
  static const unsigned char garbage[] = {0xff, 0x00, 0x13, 0x37, 0x42};
  const PageFile files[] = {{"/x.html", "text/html", garbage, sizeof garbage}};
  EXPECT_FALSE(decompress(files[0]).ok());
  EXPECT_EQ(serve_page_file(files, kPolicy, "/x.html").status, 500);
}

}  // namespace
}  // namespace kestrava::shell
