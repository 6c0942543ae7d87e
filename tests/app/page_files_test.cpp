#include "shell/page_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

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

struct Case {
  const char* key;
  const char* file;
  const char* media_type;
};

TEST(PageFiles, ServesEachCompiledFileDecompressedWithItsMediaType) {
  const auto files = manifest_data::page_files();
  const Case cases[] = {
      {"/index.html", "index.html", "text/html"},
      {"/app.js", "app.js", "text/javascript"},
      {"/style.css", "style.css", "text/css"},
  };
  for (const Case& c : cases) {
    const PageFile* file = find_page_file(files, c.key);
    ASSERT_NE(file, nullptr) << c.key;
    const std::string original = read_ui_file(c.file);
    EXPECT_LT(file->size, original.size()) << c.key << " is stored compressed";
    const Response response = serve_page_file(files, kPolicy, c.key);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.media_type, c.media_type);
    EXPECT_EQ(response.body, original) << c.key;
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
  for (const char* path : {"/", "", "/index.htm", "index.html", "/../ui/index.html",
                           "/INDEX.HTML", "/index.html/"}) {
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
