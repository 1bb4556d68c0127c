// Known folders on Windows: SHGetKnownFolderPath, GetTempPathW and the
// module's own file name.
#include "platform/known_folders.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <vector>

#include "win32_support.h"

namespace platform::folders {
namespace {

// KF_FLAG_DONT_VERIFY returns the path without checking that the folder exists. A failure or an
// empty path gives nullopt, and CoTaskMemFree accepts the null left by a failure.
std::optional<std::string> known_folder(REFKNOWNFOLDERID id) {
  wchar_t* path = nullptr;
  HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path);
  std::optional<std::string> out;
  if (SUCCEEDED(hr) && path && *path) out = win32::to_utf8(path);
  ::CoTaskMemFree(path);
  return out;
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

}  // namespace

std::string program_data() { return known_folder(FOLDERID_ProgramData).value_or(""); }

std::string temp_dir() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
  // A result above MAX_PATH is the size GetTempPathW would need; that case and failure both fall
  // back to the fixed folder.
  if (n == 0 || n > MAX_PATH) return "C:\\Windows\\Temp";
  std::string path = win32::to_utf8(std::wstring_view(buf, n));
  // "C:\" keeps its separator; every other folder loses it.
  while (path.size() > 3 && is_separator(path.back())) path.pop_back();
  return path;
}

std::optional<std::string> home() { return known_folder(FOLDERID_Profile); }

std::optional<std::string> local_app_data() { return known_folder(FOLDERID_LocalAppData); }

namespace detail {
// When set and returning a value, this replaces the module's own path in executable_path().
std::optional<std::string> (*executable_path_override)() = nullptr;
}  // namespace detail

std::string executable_path() {
  if (detail::executable_path_override) {
    if (auto v = detail::executable_path_override()) return *v;
  }
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    // GetModuleFileNameW returns the full buffer size when it truncates, so the buffer doubles,
    // for example from 260 to 520, until the name fits.
    if (n < buf.size()) return win32::to_utf8(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

// Joins with one backslash, dropping separators at the end of a and the start of b: "C:\" and "x"
// give "C:\x".
std::string join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  size_t end = a.size();
  while (end > 0 && is_separator(a[end - 1])) --end;
  size_t start = 0;
  while (start < b.size() && is_separator(b[start])) ++start;
  std::string head = a.substr(0, end);
  std::string tail = b.substr(start);
  if (tail.empty()) return head.empty() ? "\\" : head;
  return head + "\\" + tail;
}

}  // namespace platform::folders
