#pragma once
// Text helpers of the command layer: UTF-8 checks and repair, Unicode white
// space, and operating-system error descriptions.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::commands {

/// Whether `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

/// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

/// Whether the code point has the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

/// `text` (valid UTF-8) without leading and trailing Unicode white space.
std::string_view trim_unicode_white_space(std::string_view text);

/// `text` (valid UTF-8) split at runs of Unicode white space; no empty tokens.
std::vector<std::string_view> split_unicode_white_space(std::string_view text);

/// The system's description of an errno value, as "No such file or
/// directory (os error 2)".
std::string os_error_text(int err);

}  // namespace quillon::commands
