#include "app/manifest.h"

#include <gtest/gtest.h>

namespace kestrava {
namespace {

TEST(Manifest, DescribesTheProgramAndItsOneWindow) {
  const Result<Manifest> result = materialise_manifest();
  ASSERT_TRUE(result.ok()) << result.message();
  const Manifest& m = *result;
  EXPECT_EQ(m.identity.product_name, "Kestrava");
  EXPECT_EQ(m.identity.version, "0.1.0");
  EXPECT_EQ(m.identity.identifier, "io.kestrava.desktop");
  EXPECT_EQ(m.identity.package_name, "kestrava-desktop");
  EXPECT_EQ(m.content_policy,
            "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' "
            "'unsafe-inline'; img-src 'self' data: https:; connect-src 'self' https://*:* "
            "http://*:*");

  const shell::WindowSpec& described = m.window;
  EXPECT_EQ(described.label, "main");
  EXPECT_EQ(described.page, "index.html");
  EXPECT_EQ(described.title, "Kestrava");
  EXPECT_EQ(described.inner_size.width, 920);
  EXPECT_EQ(described.inner_size.height, 620);
  EXPECT_EQ(described.min_inner_size.width, 760);
  EXPECT_EQ(described.min_inner_size.height, 500);
  EXPECT_TRUE(described.resizable);
  EXPECT_EQ(described.identifier, "io.kestrava.desktop");
  EXPECT_EQ(m.page_files.size(), 3u);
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
