// The shell's open operation on Windows: ShellExecuteExW with the verb
// "open", which hands the item to the handler registered for it.
#include "platform/shell_open.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include "win32_support.h"

namespace platform::shell {

Status open(std::string_view item) {
  const std::string action = "open " + std::string(item);
  auto wide = win32::to_wide(item);
  if (!wide || wide->empty()) return Error(action + ": not an address or a path");
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // Waits for the shell to hand the item over (no thread of ours may end
  // first) and reports failures as errors, not as dialogs.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = wide->c_str();
  info.nShow = SW_SHOWNORMAL;
  // Some handlers are COM objects, which the calling thread must be able
  // to reach.
  const bool com = SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE));
  const bool opened = ::ShellExecuteExW(&info);
  const DWORD code = ::GetLastError();
  if (com) ::CoUninitialize();
  if (!opened) return win32::error(action, code);
  return {};
}

}  // namespace platform::shell
