// The tools folder on Windows: the system's own folders, which only the
// administrator may change; no variable of the environment moves it.
#include "platform/windows_tools.h"

#include <windows.h>

#include "../tool_name.h"
#include "win32_support.h"

namespace platform::tools {
namespace {

// The folder the system keeps the tool in: System32, the Windows folder for
// explorer, and PowerShell's own folder below System32.
std::wstring folder_of(const std::string& file) {
  wchar_t buf[MAX_PATH];
  if (file == "explorer") {
    UINT n = ::GetSystemWindowsDirectoryW(buf, MAX_PATH);
    return n > 0 && n < MAX_PATH ? std::wstring(buf, n) : std::wstring();
  }
  UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  std::wstring folder(buf, n);
  if (file == "powershell") folder += L"\\WindowsPowerShell\\v1.0";
  return folder;
}

}  // namespace

Result<std::string> resolve(std::string_view name) {
  Error unavailable("tool not available: " + std::string(name));
  const std::string file = detail::file_name_of(name);
  if (file.empty()) return unavailable;
  const std::wstring folder = folder_of(file);
  auto wide = win32::to_wide(file);
  if (folder.empty() || !wide) return unavailable;
  const std::wstring path = folder + L"\\" + *wide + L".exe";
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return unavailable;
  }
  return win32::to_utf8(path);
}

}  // namespace platform::tools
