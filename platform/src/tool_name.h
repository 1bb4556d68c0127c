#pragma once
// The file name of a Windows tool, shared by both forms of the tools folder.
#include <string>
#include <string_view>

namespace platform::tools::detail {

/// The tool's file name without ".exe", or "" when `name` is not a plain
/// tool name. Windows names are case-insensitive; the result is in lower
/// case.
std::string file_name_of(std::string_view name);

}  // namespace platform::tools::detail
