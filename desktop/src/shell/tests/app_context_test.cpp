/*
 * Tests the application context and the embedded page table. They check the context's identity,
 * main-window settings, content security policy and icon against fixed values. They also compare
 * every built file under desktop/ui/dist with its embedded copy, and feed decompress_assets
 * hand-made Brotli data, both intact and damaged.
 */
#include "app_context.h"

#include <brotli/encode.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include <gtest/gtest.h>

#include "embedded_assets.h"

namespace quillon::shell {
namespace {

namespace fs = std::filesystem;

// Every expectation here is a literal, so changing a window setting, the product identity or the
// policy means changing this test as well.
TEST(ShellAppContext, IdentityWindowPolicyAndIcon) {
  auto assets = assets::load_asset_table();
  ASSERT_TRUE(assets.ok()) << assets.error().message();
  auto context = build_app_context(std::move(*assets));
  ASSERT_TRUE(context.ok()) << context.error().message();
  EXPECT_EQ(context->product_name, "Aurelix");
  EXPECT_EQ(context->version, "1.4.2");
  EXPECT_EQ(context->identifier, "com.quillon.desktop");
  ASSERT_EQ(context->windows.size(), 1u);
  const auto& main = context->windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, "Aurelix");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.size.width, 1000);
  EXPECT_EQ(main.size.height, 700);
  ASSERT_TRUE(main.min_size);
  EXPECT_EQ(main.min_size->width, 900);
  EXPECT_EQ(main.min_size->height, 600);
  EXPECT_TRUE(main.center);
  EXPECT_FALSE(main.position);
  EXPECT_FALSE(main.decorations);
  EXPECT_TRUE(main.resizable && main.visible && main.focused);
  EXPECT_TRUE(main.maximizable && main.minimizable && main.closable && main.shadow);
  EXPECT_TRUE(main.file_drop && main.autofill && main.devtools);
  EXPECT_FALSE(main.transparent || main.always_on_top || main.skip_taskbar);
  // The page's background from the first frame, before the page paints.
  EXPECT_EQ(main.background_color, 0x06080fu);
  // The three host macros are build settings spliced in by string-literal concatenation, so the
  // expected policy follows the build's configuration.
  EXPECT_EQ(context->content_security_policy,
            "default-src 'self' 'unsafe-inline' https: http:; "
            "script-src 'self' 'unsafe-inline' 'unsafe-eval'; "
            "style-src 'self' 'unsafe-inline' " QUILLON_FONT_STYLE_HOST "; "
            "font-src 'self' " QUILLON_FONT_FILE_HOST "; "
            "connect-src * https: http: ws: wss:; "
            "img-src 'self' " QUILLON_AVATAR_HOST " data: blob: https:");
  EXPECT_TRUE(context->permission_check);
  ASSERT_TRUE(context->default_window_icon);
  EXPECT_EQ(context->default_window_icon->rgba, default_window_icon().rgba);
}

TEST(ShellAppContext, TheRunsBackendOriginJoinsTheImageSourcesOnly) {
  // The pages of `make run` show QR codes and receipts of a backend on
  // loopback over http; every other directive stays the release's.
  const std::string release = content_security_policy();
  const std::string run = content_security_policy("http://127.0.0.1:18889");
  const std::string images = "img-src 'self' " QUILLON_AVATAR_HOST;
  ASSERT_NE(release.find(images), std::string::npos) << release;
  std::string expected = release;
  // The backend origin is expected directly after the avatar host inside img-src. Inserting it at
  // the end of `images` in the release text must reproduce the run policy exactly.
  expected.insert(release.find(images) + images.size(), " http://127.0.0.1:18889");
  EXPECT_EQ(run, expected);
  // rfind(';') finds the start of the last directive, img-src, and +2 skips the semicolon and the
  // space, so the tail must list the image sources with the origin in place.
  EXPECT_EQ(run.substr(run.rfind(';') + 2), images + " http://127.0.0.1:18889 data: blob: https:");
}

TEST(ShellAppContext, DefaultWindowIconPixelForPixel) {
  // '#' opaque indigo, 'o' white at alpha 220, '.' fully transparent.
  const char* const picture[16] = {
      "................",
      "................",
      "........#.......",
      "......#####.....",
      "....#########...",
      "..#############.",
      "..#####ooo#####.",
      "..####ooooo####.",
      "..####ooooo####.",
      "..####ooooo####.",
      "..#####ooo#####.",
      "....#########...",
      ".....#######....",
      ".......###......",
      "........#.......",
      "................",
  };
  std::vector<std::uint8_t> expected;
  for (const char* row : picture) {
    // A row of the wrong length would shift every later pixel, so each row's length is asserted
    // before it is expanded.
    ASSERT_EQ(std::string_view(row).size(), 16u);
    for (const char* c = row; *c != '\0'; ++c) {
      const std::vector<std::uint8_t> colour = *c == '#'   ? std::vector<std::uint8_t>{99, 102, 241, 255}
                                               : *c == 'o' ? std::vector<std::uint8_t>{255, 255, 255, 220}
                                                           : std::vector<std::uint8_t>{0, 0, 0, 0};
      // Each character expands to four RGBA bytes, so 16 rows of 16 characters give 16 × 16 × 4 =
      // 1024 bytes, which is the size checked below.
      expected.insert(expected.end(), colour.begin(), colour.end());
    }
  }
  const auto icon = default_window_icon();
  EXPECT_EQ(icon.width, 16u);
  EXPECT_EQ(icon.height, 16u);
  ASSERT_EQ(icon.rgba.size(), 1024u);
  // Compares one pixel at a time so that a failure names its place. Each row is 64 bytes, so byte
  // 68 is row 68/64 = 1, column 68/4 % 16 = 1.
  for (std::size_t i = 0; i < expected.size(); i += 4) {
    EXPECT_TRUE(std::equal(expected.begin() + i, expected.begin() + i + 4, icon.rgba.begin() + i))
        << "row " << i / 64 << ", column " << i / 4 % 16;
  }
}

// Reads the whole file as bytes. Binary mode keeps line endings unchanged for the byte-for-byte
// comparison.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ShellEmbeddedAssets, TheTableHoldsTheBuiltPages) {
  // The fallback check comes first, so a build without the built pages fails with a readable cause
  // rather than on missing files.
  ASSERT_FALSE(assets::embedded_pages_are_fallback())
      << "this build carries the fallback pages instead of the pages of desktop/ui (was npm missing?)";
  auto table = assets::load_asset_table();
  ASSERT_TRUE(table.ok()) << table.error().message();
  ASSERT_NE(table->find("/index.html"), nullptr);
  ASSERT_NE(table->find("/traffic.html"), nullptr);
  EXPECT_EQ(table->find("/index.html")->mime_type, "text/html");
  // "/" and unknown paths answer the main page.
  EXPECT_EQ(table->resolve("/"), table->find("/index.html"));
  EXPECT_EQ(table->resolve("/no/such/page"), table->find("/index.html"));
  // A path without an extension resolves to its .html page.
  EXPECT_EQ(table->resolve("/traffic"), table->find("/traffic.html"));

  // The main page loads its script module, which the table holds: the
  // fallback page has none.
  const auto* index = table->find("/index.html");
  const std::string main_page(reinterpret_cast<const char*>(index->bytes.data()), index->bytes.size());
  std::smatch module;
  // The capture group takes the src of the module script tag, for example /assets/index-abc.js,
  // and that path must itself be in the table.
  ASSERT_TRUE(std::regex_search(main_page, module, std::regex(R"re(<script type="module"[^>]* src="(/assets/index-[^"]+\.js)")re")))
      << "the main page loads no script module";
  EXPECT_NE(table->find(module[1].str()), nullptr) << module[1].str();

  const fs::path source = fs::path(SOURCE_ROOT) / "desktop/ui/dist";
  size_t files = 0;
  // Walks every regular file of the built output. Each one must be in the table under its path
  // relative to dist with a leading slash, and its bytes must match.
  for (const auto& entry : fs::recursive_directory_iterator(source)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    auto path = "/" + fs::relative(entry.path(), source).generic_string();
    const auto* asset = table->find(path);
    ASSERT_NE(asset, nullptr) << path;
    std::string bytes(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size());
    EXPECT_EQ(bytes, read_file(entry.path())) << path << " differs from the built file";
    if (path.ends_with(".js")) {
      EXPECT_EQ(asset->mime_type, "text/javascript") << path;
    }
    if (path.ends_with(".css")) {
      EXPECT_EQ(asset->mime_type, "text/css") << path;
    }
  }
  // Combined with the loop above, equal counts mean the table holds exactly the built files and
  // nothing more.
  EXPECT_EQ(table->entries().size(), files);
  // Stored compressed: the program holds fewer bytes than it serves.
  size_t stored = 0, plain = 0;
  for (const auto& file : assets::embedded_files()) {
    stored += file.compressed_size;
    plain += file.plain_size;
  }
  EXPECT_LT(stored, plain);
}

TEST(ShellEmbeddedAssets, CorruptDataIsAnError) {
  const std::string text = "<!doctype html><p>hello</p>";
  // BrotliEncoderMaxCompressedSize bounds the buffer, and BrotliEncoderCompress then sets `size`
  // to the number of bytes it actually wrote.
  std::vector<unsigned char> packed(BrotliEncoderMaxCompressedSize(text.size()));
  size_t size = packed.size();
  ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size, packed.data()));
  // The record points into `packed`, so that buffer must outlive every decompress_assets call in
  // this test.
  assets::EmbeddedFile good{"/a.html", "text/html", packed.data(), size, text.size()};
  auto table = assets::decompress_assets(std::span(&good, 1));
  ASSERT_TRUE(table.ok()) << table.error().message();
  EXPECT_EQ(table->find("/a.html")->bytes.size(), text.size());

  // Two damaged copies are made: one declares a plain size one byte too large, the other cuts the
  // compressed data to half its length.
  assets::EmbeddedFile wrong_size = good;
  wrong_size.plain_size = text.size() + 1;
  assets::EmbeddedFile truncated = good;
  truncated.compressed_size = size / 2;
  for (const auto& bad : {wrong_size, truncated}) {
    auto failed = assets::decompress_assets(std::span(&bad, 1));
    ASSERT_FALSE(failed.ok());
    // Both kinds of damage must yield the same message, naming the asset's path.
    EXPECT_EQ(failed.error().message(), "decompress asset /a.html: corrupt or truncated data");
  }
}

}  // namespace
}  // namespace quillon::shell
