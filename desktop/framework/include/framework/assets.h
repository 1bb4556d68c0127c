#pragma once
// The embedded asset table: the pages, scripts and style sheets that the
// program serves from memory under its own origin.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::framework {

/// One embedded file: its absolute path ("/index.html"), the content type it
/// is served with and its bytes, which live as long as the program.
struct Asset {
  std::string_view path;
  std::string_view mime_type;
  std::span<const std::uint8_t> bytes;
};

/// A read-only table of assets, matched by exact path.
class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(std::vector<Asset> entries) : entries_(std::move(entries)) {}

  /// The entry with exactly this path, or null.
  const Asset* find(std::string_view path) const;

  /// The entry that answers a request path: one leading "/" is removed, an
  /// empty path means "index.html"; then "/P", "/P.html", "/P/index.html" and
  /// "/index.html" are tried in turn. Null when none of them exists.
  const Asset* resolve(std::string_view request_path) const;

  const std::vector<Asset>& entries() const { return entries_; }

 private:
  std::vector<Asset> entries_;
};

/// Reads the bytes of a string literal as asset bytes (for tables written
/// by hand, such as test tables).
inline std::span<const std::uint8_t> asset_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace quillon::framework
