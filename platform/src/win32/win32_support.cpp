/*
 * Helpers shared by the Windows sources: UTF-8/UTF-16 conversion, "action: reason" errors built
 * from Windows error codes, reading a handle to its end, SID text, and the user of a token or
 * process, plus UniqueHandle::reset. Every failing call here reports through error() or
 * last_error(), so messages share one form. sid_text backs token_user and process_user, and
 * process_user opens the process and its token, then hands the token to token_user.
 */
#include "win32_support.h"

#include <sddl.h>

#include <vector>

#include "platform/ascii.h"
#include "platform/unique_handle.h"

namespace platform {

// Handles that valid() rejects are stored as null. Resetting to the handle already held does not
// close it, so the handle stays open.
void UniqueHandle::reset(void* handle) noexcept {
  if (!valid(handle)) handle = nullptr;
  if (handle_ != nullptr && handle_ != handle) ::CloseHandle(handle_);
  handle_ = handle;
}

namespace win32 {

// Two passes: the first call only measures the output, the second fills it. With
// MB_ERR_INVALID_CHARS, bad UTF-8 makes the measuring call return 0, which gives none. Empty input
// returns early because its measured size of 0 would otherwise read as that failure.
std::optional<std::wstring> to_wide(std::string_view text) {
  if (text.empty()) return std::wstring();
  const int size = static_cast<int>(text.size());
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, out.data(), n);
  return out;
}

// A conversion failure gives an empty string rather than an error.
std::string to_utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

// The system text is asked for in English and trimmed at the end, so "Access is denied.\r\n" for
// "open C:\x" becomes "open C:\x: access is denied". A code with no text becomes "error 5"-style.
Error error(const std::string& action, DWORD code) {
  wchar_t* text = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string reason = n > 0 ? to_utf8(std::wstring_view(text, n)) : std::string();
  if (text) ::LocalFree(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' ' ||
                             reason.back() == '.')) {
    reason.pop_back();
  }
  if (reason.empty()) reason = "error " + std::to_string(code);
  reason[0] = ascii_lower(reason[0]);
  return Error(action + ": " + reason);
}

Error last_error(const std::string& action) { return error(action, ::GetLastError()); }

// Reads 64 KiB chunks until ReadFile reports zero bytes, which marks the end.
Result<std::string> read_all(HANDLE file, const std::string& path) {
  std::string content;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file, buf, sizeof buf, &n, nullptr)) return last_error("read " + path);
    if (n == 0) return content;
    content.append(buf, n);
  }
}

Result<std::string> sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return last_error("read security identifier");
  std::string out = to_utf8(text);
  ::LocalFree(text);
  return out;
}

// The first call only learns the buffer size it needs, so its failure is judged by size staying 0.
Result<std::string> token_user(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return last_error("read the token's user");
  std::vector<unsigned char> buf(size);
  if (!::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return last_error("read the token's user");
  return sid_text(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
}

Result<std::string> process_user(DWORD pid) {
  const std::string action = "open process " + std::to_string(pid);
  UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return last_error(action);
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &token)) return last_error(action + " token");
  // Owning the token closes it after token_user reads it, on success and on failure alike.
  UniqueHandle owned(token);
  return token_user(token);
}

}  // namespace win32
}  // namespace platform
