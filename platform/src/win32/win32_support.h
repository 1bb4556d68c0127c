#pragma once
// What the Windows sources share: UTF-8 and UTF-16 text, error texts of
// Windows error codes, security identifiers as text, and the token's user.
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform::win32 {

/// UTF-16 of UTF-8 `text`; none when `text` is not valid UTF-8.
std::optional<std::wstring> to_wide(std::string_view text);
/// UTF-8 of UTF-16 `text` (an unpaired surrogate becomes U+FFFD).
std::string to_utf8(std::wstring_view text);

/// "ACTION: reason" for the Windows error code `code`, with the system's
/// text in lower case at its start and without its final full stop.
Error error(const std::string& action, DWORD code);
/// The same for GetLastError().
Error last_error(const std::string& action);

/// Reads the open file `file` to its end ("read PATH: reason" on failure).
Result<std::string> read_all(HANDLE file, const std::string& path);

/// "S-1-5-..." of `sid`.
Result<std::string> sid_text(PSID sid);
/// The user of the access token `token`, as SID text.
Result<std::string> token_user(HANDLE token);
/// The user of the process `pid` (its primary token), as SID text.
Result<std::string> process_user(DWORD pid);

}  // namespace platform::win32
