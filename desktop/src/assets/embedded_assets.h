#pragma once
// The pages, scripts and style sheets built from desktop/ui, compiled into
// the program Brotli-compressed, one file at a time.
#include <cstddef>
#include <span>
#include <string_view>

#include "framework/assets.h"
#include "platform/result.h"

namespace quillon::assets {

/// One embedded file as the build stored it.
struct EmbeddedFile {
  /// Absolute path inside the table: "/index.html", "/assets/index-X.js".
  const char* path;
  const char* mime_type;
  const unsigned char* compressed;
  std::size_t compressed_size;
  std::size_t plain_size;
};

/// Every embedded file, sorted by path.
std::span<const EmbeddedFile> embedded_files();

/// True when the pages could not be built and the program carries its own
/// minimal index.html and traffic.html instead.
bool embedded_pages_are_fallback();

/// The origin of the account backend the pages were built for, when the
/// program shows that backend's images whatever their scheme (the pages of
/// `make run`); empty for the released pages, which show images over https.
std::string_view embedded_pages_backend_origin();

/// The address service of the pages' own backend, asked by the address
/// check in place of the public one; empty for the released pages.
std::string_view embedded_pages_public_ip_url();

/// Decompresses `files` into a table whose bytes live as long as the
/// program. Fails when an entry does not decompress to its recorded size.
platform::Result<framework::AssetTable> decompress_assets(std::span<const EmbeddedFile> files);

/// decompress_assets() of the embedded files.
platform::Result<framework::AssetTable> load_asset_table();

}  // namespace quillon::assets
