#include "embedded_assets.h"

#include <brotli/decode.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

// The table of `make run` sets both; the released table neither.
#ifndef QUILLON_PAGES_BACKEND_ORIGIN
#define QUILLON_PAGES_BACKEND_ORIGIN ""
#endif
#ifndef QUILLON_PAGES_PUBLIC_IP_URL
#define QUILLON_PAGES_PUBLIC_IP_URL ""
#endif

namespace quillon::assets {

std::string_view embedded_pages_backend_origin() { return QUILLON_PAGES_BACKEND_ORIGIN; }

std::string_view embedded_pages_public_ip_url() { return QUILLON_PAGES_PUBLIC_IP_URL; }

platform::Result<framework::AssetTable> decompress_assets(std::span<const EmbeddedFile> files) {
  // The web view borrows served bytes for the length of a response, so the
  // plain copies are kept for the program's whole life.
  static std::mutex mutex;
  static auto* storage = new std::deque<std::vector<std::uint8_t>>();
  std::vector<framework::Asset> entries;
  std::lock_guard lock(mutex);
  for (const auto& file : files) {
    auto& plain = storage->emplace_back(file.plain_size);
    size_t size = plain.size();
    auto done = BrotliDecoderDecompress(file.compressed_size, file.compressed, &size, plain.data());
    if (done != BROTLI_DECODER_RESULT_SUCCESS || size != file.plain_size) {
      return platform::Error(std::string("decompress asset ") + file.path + ": corrupt or truncated data");
    }
    entries.push_back({file.path, file.mime_type, {plain.data(), plain.size()}});
  }
  return framework::AssetTable(std::move(entries));
}

platform::Result<framework::AssetTable> load_asset_table() { return decompress_assets(embedded_files()); }

}  // namespace quillon::assets
