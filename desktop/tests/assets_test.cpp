/*
 * Checks the assets compiled into the shell. Each embedded file must load back through load_asset
 * at its recorded size, under a path that begins with a slash, and an index page must be among
 * them. The MIME type and app-origin helpers must map names and URIs as listed.
 */
#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include "shell/asset_scheme.hpp"

namespace ostrevo::shell {
namespace {

TEST(EmbeddedAssets, EveryFileDecompressesToItsSizeUnderAnAbsolutePath) {
  ASSERT_FALSE(embedded_assets().empty());
  bool has_index = false;
  for (const EmbeddedAsset& asset : embedded_assets()) {
    EXPECT_TRUE(asset.path.starts_with('/')) << asset.path;
    const auto body = load_asset(asset.path);
    ASSERT_TRUE(body.has_value()) << asset.path;
    EXPECT_EQ(body->size(), asset.size);
    has_index = has_index || asset.path == "/index.html";
  }
  ASSERT_TRUE(has_index);
  EXPECT_NE(load_asset("/index.html")->find("<html"), std::string::npos);
  // Lookup is by the exact path, so a name without the leading slash finds nothing.
  EXPECT_FALSE(load_asset("index.html").has_value());
  EXPECT_FALSE(load_asset("/missing.js").has_value());
}

TEST(EmbeddedAssets, TypesAndOrigin) {
  EXPECT_EQ(mime_type("/index.html"), "text/html");
  EXPECT_EQ(mime_type("/assets/index-1.js"), "text/javascript");
  EXPECT_EQ(mime_type("/assets/index-1.css"), "text/css");
  EXPECT_EQ(mime_type("/blob"), "application/octet-stream");
  // Only the exact host localhost counts as the app origin. A host that merely begins with it,
  // another scheme or about:blank does not.
  EXPECT_TRUE(is_app_uri("ostrevo://localhost/index.html"));
  EXPECT_FALSE(is_app_uri("ostrevo://localhost.example/index.html"));
  EXPECT_FALSE(is_app_uri("https://localhost/index.html"));
  EXPECT_FALSE(is_app_uri("about:blank"));
}

}  // namespace
}  // namespace ostrevo::shell
