/*
 * Looks assets up by exact path with a linear scan; resolve maps request paths onto stored paths.
 */
#include "framework/assets.h"

namespace quillon::framework {

const Asset* AssetTable::find(std::string_view path) const {
  for (const auto& entry : entries_) {
    if (entry.path == path) return &entry;
  }
  return nullptr;
}

const Asset* AssetTable::resolve(std::string_view request_path) const {
  if (!request_path.empty() && request_path.front() == '/') request_path.remove_prefix(1);
  std::string path = request_path.empty() ? "index.html" : std::string(request_path);
  // For "/docs", the candidates are "/docs", "/docs.html", "/docs/index.html" and then
  // "/index.html". An empty path or "/" tries "/index.html".
  for (const auto& candidate : {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                std::string("/index.html")}) {
    if (const Asset* found = find(candidate)) return found;
  }
  return nullptr;
}

}  // namespace quillon::framework
