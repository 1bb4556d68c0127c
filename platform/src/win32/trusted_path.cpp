// Trusted paths on Windows: an entry the administrator alone can change is
// owned by SYSTEM, Administrators or TrustedInstaller and its DACL lets no
// other account change it; a folder above it lets no other account remove,
// rename or re-secure what it holds (others adding entries of their own is
// what /tmp's sticky bit allows here). Links (reparse points) are refused.
#include "platform/trusted_path.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <array>
#include <vector>

#include "platform/unique_handle.h"
#include "win32_support.h"

namespace platform::trust {
namespace {

// An owner or an allowing ACE counts as the administrator only when its SID text equals one of
// these; any other SID fails the owner and DACL checks below.
constexpr std::array<const char*, 3> kAdministrators = {
    "S-1-5-18",                                                      // SYSTEM
    "S-1-5-32-544",                                                  // Administrators
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",  // TrustedInstaller
};

// Rights that change an entry itself, and those over what a folder holds.
constexpr DWORD kChangesEntry = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                WRITE_DAC | WRITE_OWNER | DELETE | GENERIC_WRITE | GENERIC_ALL;
// WRITE_DAC, WRITE_OWNER, DELETE and GENERIC_ALL sit in both sets, so a folder above still refuses
// others who could re-secure, take or remove it. FILE_WRITE_DATA (add a file on a folder) is only
// in kChangesEntry, which is why others may add their own entries to a folder above.
constexpr DWORD kChangesHeld = FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER | DELETE | GENERIC_ALL;

// A SID that cannot be turned into text counts as not the administrator.
bool is_administrator_sid(PSID sid) {
  auto text = win32::sid_text(sid);
  if (!text) return false;
  for (const char* admin : kAdministrators) {
    if (*text == admin) return true;
  }
  return false;
}

// Only the drive-letter form passes: "C:\x" and "c:/x" do, while "C:x", "\\host\share" and "x" do
// not.
bool is_absolute(const std::string& path) {
  return path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
         path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

// FILE_FLAG_BACKUP_SEMANTICS lets folders be opened. Unless `follow` is set,
// FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of its target, so the checks see the
// link and refuse it. Opening shares every mode, so others' use of the entry does not block the
// check.
Result<UniqueHandle> open_entry(const std::string& path, DWORD access, bool follow = false) {
  auto wide = win32::to_wide(path);
  if (!wide) return Error("open " + path + ": not valid UTF-8");
  UniqueHandle entry(::CreateFileW(wide->c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr));
  if (!entry) return win32::last_error("open " + path);
  return entry;
}

// The entry's owner and DACL checked: `held` also checks the rights over
// what a folder holds, `own` those over the entry itself.
Status check_security(HANDLE entry, const std::string& shown, bool own) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(entry, &info)) return win32::last_error("stat " + shown);
  // A link is refused before its security is read, so the rights of a link never stand in for its
  // target's.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return Error(shown + " is a link");
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = ::GetSecurityInfo(entry, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                               nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return win32::error("read the security of " + shown, rc);
  // Freed releases the descriptor on every return below. owner and dacl point into it, so it must
  // outlive their last use.
  struct Freed {
    PSECURITY_DESCRIPTOR sd;
    ~Freed() { ::LocalFree(sd); }
  } freed{sd};
  if (!is_administrator_sid(owner)) return Error(shown + " is not owned by the administrator");
  // A null DACL grants everyone every right, so it fails like a DACL giving others write access.
  if (dacl == nullptr) return Error(shown + " is writable by group or others");
  // Example: a folder above with an ACE giving Users FILE_WRITE_DATA passes with own false, since
  // only kChangesHeld is forbidden, but fails with own true.
  const DWORD forbidden = own ? kChangesEntry | kChangesHeld : kChangesHeld;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!::GetAce(dacl, i, reinterpret_cast<void**>(&header))) continue;
    // Deny ACEs only take rights away, and inherit-only ACEs do not apply to this entry, so only
    // the allow ACEs that apply to it are weighed.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    if ((ace->Mask & forbidden) && !is_administrator_sid(&ace->SidStart)) {
      return Error(shown + " is writable by group or others");
    }
  }
  return {};
}

// Cuts at the last separator: "C:\a\b" gives "C:\a", and "C:\a" (cut at 2) keeps the separator as
// "C:\". It is empty when no separator follows the drive, as in "C:" or "C:x".
std::string parent_of(const std::string& path) {
  size_t cut = path.find_last_of("\\/");
  if (cut == std::string::npos || cut < 2) return "";
  return cut == 2 ? path.substr(0, 3) : path.substr(0, cut);
}

// The handle was opened following links, so this gives the path of the real target. The "\\?\"
// prefix is stripped so the result keeps the "C:\..." form that is_absolute accepts. A result at
// or above the buffer size means the buffer was too small.
Result<std::string> final_path(HANDLE entry, const std::string& shown) {
  wchar_t buf[MAX_PATH * 4];
  DWORD n = ::GetFinalPathNameByHandleW(entry, buf, MAX_PATH * 4, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0 || n >= MAX_PATH * 4) return win32::last_error("resolve " + shown);
  std::string out = win32::to_utf8(std::wstring_view(buf, n));
  if (out.starts_with("\\\\?\\")) out.erase(0, 4);
  return out;
}

// A protected DACL: SYSTEM and Administrators may do anything; `group`
// (else Administrators) and Users get what `mode`'s group and other bits
// give them.
Result<std::vector<unsigned char>> security_for(unsigned mode, const std::optional<GroupId>& group) {
  // Maps one octal digit to SDDL rights: 4 is FR, 2 is FW and 1 is FX, so 5 gives "FRFX" and 0
  // gives "".
  auto rights = [](unsigned bits) {
    std::string r = (bits & 4) ? "FR" : "";
    if (bits & 2) r += "FW";
    if (bits & 1) r += "FX";
    return r;
  };
  // "P" protects the DACL from inheriting its parent's ACEs, and OICI passes each ACE on to files
  // and subfolders created inside. The owner digit of `mode` is never read.
  std::string sddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  if (std::string r = rights((mode >> 3) & 7); !r.empty()) sddl += "(A;OICI;" + r + ";;;" + group.value_or("BA") + ")";
  // Example: 0750 adds (A;OICI;FRFX;;;BA) for the group (Administrators when none is given) and no
  // Users ACE, while 0700 leaves only the SYSTEM and Administrators ACEs.
  if (std::string r = rights(mode & 7); !r.empty()) sddl += "(A;OICI;" + r + ";;;BU)";
  auto wide = win32::to_wide(sddl);
  PSECURITY_DESCRIPTOR sd = nullptr;
  ULONG size = 0;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(wide->c_str(), SDDL_REVISION_1, &sd, &size)) {
    return win32::last_error("make the security " + sddl);
  }
  // The converted descriptor is self-relative, so its bytes can be copied as one block and the
  // system's copy freed at once.
  std::vector<unsigned char> out(static_cast<unsigned char*>(sd), static_cast<unsigned char*>(sd) + size);
  ::LocalFree(sd);
  return out;
}

// The DACL pointer points into the descriptor bytes held by `sd`, which stay alive until
// SetSecurityInfo returns. Only the DACL is replaced, protected from inheritance, and the owner is
// left as it is.
Status apply_security(HANDLE entry, const std::string& shown, unsigned mode, const std::optional<GroupId>& group) {
  auto sd = security_for(mode, group);
  if (!sd) return sd.error();
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(sd->data(), &present, &dacl, &defaulted);
  DWORD rc = ::SetSecurityInfo(entry, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return win32::error("set the security of " + shown, rc);
  return {};
}

}  // namespace

// Walks from the named entry up through each folder above it, opening each without following
// links, so a link anywhere on the way is refused. Example for "C:\p\x.exe": x.exe gets both sets
// checked, while "C:\p" and "C:\" get only kChangesHeld.
Status administrator_only(const std::string& path) {
  if (!is_absolute(path)) return Error("\"" + path + "\" is not an absolute path");
  bool leaf = true;
  for (std::string entry = path; !entry.empty(); entry = parent_of(entry), leaf = false) {
    auto opened = open_entry(entry, READ_CONTROL | FILE_READ_ATTRIBUTES);
    if (!opened) return Error::wrap("stat " + entry, opened.error());
    BY_HANDLE_FILE_INFORMATION info{};
    ::GetFileInformationByHandle(opened->get(), &info);
    // A file, or the folder named, may not be changed by others; a folder
    // above may take others' new entries but not lose or swap ours.
    const bool own = leaf && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    // `own` already implies `leaf`, so the named entry, file or folder, is always checked with
    // both sets and every folder above only with kChangesHeld.
    if (Status ok = check_security(opened->get(), entry, own || leaf); !ok) return ok;
  }
  return {};
}

// Links are followed once to the real file, and that final path is then checked with
// administrator_only, which refuses any link along it. A link to an administrator-only file
// therefore passes, and the returned path is the target's.
Result<std::string> trusted_executable(const std::string& path) {
  if (!is_absolute(path)) return Error("\"" + path + "\" is not an absolute path");
  auto opened = open_entry(path, READ_CONTROL | FILE_READ_ATTRIBUTES, /*follow=*/true);
  if (!opened) return opened.error();
  auto file = final_path(opened->get(), path);
  if (!file) return file.error();
  BY_HANDLE_FILE_INFORMATION info{};
  // When the attributes cannot be read, the entry is refused as not a regular file as well.
  if (!::GetFileInformationByHandle(opened->get(), &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return Error(*file + " is not a regular file");
  }
  if (Status ok = administrator_only(*file); !ok) return ok.error();
  return *file;
}

// Trailing separators are trimmed but "C:\" keeps its own, so "C:\d\s\" becomes "C:\d\s". Each
// folder above is created if absent and then must be administrator-only before the folder itself
// is created or reused.
Result<std::string> private_folder(const std::string& path) {
  if (!is_absolute(path)) return Error("\"" + path + "\" is not an absolute path");
  std::string folder = path;
  while (folder.size() > 3 && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  const std::string parent = parent_of(folder);
  if (parent.empty()) return Error("\"" + path + "\" is not a file path");
  // Starting at 3 skips the drive's separator, so for "C:\d\s" only "C:\d" is created here.
  // Failures, such as the folder already existing, are ignored because administrator_only checks
  // the result.
  for (size_t cut = 3; (cut = folder.find_first_of("\\/", cut)) != std::string::npos; ++cut) {
    if (auto part = win32::to_wide(folder.substr(0, cut))) ::CreateDirectoryW(part->c_str(), nullptr);
  }
  if (Status ok = administrator_only(parent); !ok) return ok.error();
  auto sd = security_for(0700, std::nullopt);
  if (!sd) return sd.error();
  // A new folder is created already carrying the protected 0700 DACL, so there is no moment when
  // inherited rights apply.
  SECURITY_ATTRIBUTES attributes{sizeof attributes, sd->data(), FALSE};
  auto wide = win32::to_wide(folder);
  // An existing folder is accepted here and vetted below: not a link, a folder, and owned by the
  // administrator.
  if (!::CreateDirectoryW(wide->c_str(), &attributes) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return win32::last_error("create folder " + folder);
  }
  // Opened without following links and with WRITE_DAC, so the same handle that is checked is the
  // one re-secured.
  auto opened = open_entry(folder, READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES);
  if (!opened) return Error::wrap("open folder " + folder, opened.error());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(opened->get(), &info)) return win32::last_error("stat " + folder);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return Error(folder + " is a link");
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return Error(folder + " is not a folder");
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR owner_sd = nullptr;
  if (::GetSecurityInfo(opened->get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &owner_sd) != ERROR_SUCCESS) {
    return win32::last_error("read the owner of " + folder);
  }
  const bool administrators = is_administrator_sid(owner);
  ::LocalFree(owner_sd);
  if (!administrators) return Error(folder + " is not owned by the administrator");
  // The service owns it: what it gave others is taken away.
  if (Status ok = apply_security(opened->get(), folder, 0700, std::nullopt); !ok) return ok.error();
  return folder;
}

// Replaces the folder's DACL with the one that `mode` and `group` describe, refusing a link. It
// does not check the path's form or its owner.
Status set_folder_access(const std::string& path, unsigned mode, std::optional<GroupId> group) {
  auto opened = open_entry(path, READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES);
  if (!opened) return Error::wrap("open folder " + path, opened.error());
  BY_HANDLE_FILE_INFORMATION info{};
  ::GetFileInformationByHandle(opened->get(), &info);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return Error("open folder " + path + ": is a link");
  return apply_security(opened->get(), path, mode, group);
}

// The folders above are verified first. The file is then opened without following links and
// checked on that same handle it is read from, so the content read is from the entry that was
// checked.
Result<std::string> read_trusted_file(const std::string& path) {
  if (!is_absolute(path)) return Error("read " + path + ": \"" + path + "\" is not an absolute path");
  const std::string parent = parent_of(path);
  if (parent.empty()) return Error("read " + path + ": \"" + path + "\" is not a file path");
  if (Status ok = administrator_only(parent); !ok) return Error::wrap("read " + path, ok.error());
  auto opened = open_entry(path, GENERIC_READ | READ_CONTROL);
  if (!opened) return opened.error();
  BY_HANDLE_FILE_INFORMATION info{};
  // If the attributes cannot be read this check is skipped, and check_security then fails on the
  // same read.
  if (::GetFileInformationByHandle(opened->get(), &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return Error("read " + path + ": not a regular file");
  }
  if (Status ok = check_security(opened->get(), path, true); !ok) return Error::wrap("read " + path, ok.error());
  return win32::read_all(opened->get(), path);
}

// The first attempt opens or creates the file. If the entry is a link, a folder, or not owned by
// the administrator, it is deleted and the second attempt uses CREATE_NEW, which fails if anything
// has taken the name again. Only append access is asked for, and others cannot share write access.
Result<UniqueHandle> open_private_append(const std::string& path, unsigned mode, std::optional<GroupId> group) {
  auto wide = win32::to_wide(path);
  if (!wide) return Error("open " + path + ": not valid UTF-8");
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueHandle file(::CreateFileW(wide->c_str(), FILE_APPEND_DATA | READ_CONTROL | WRITE_DAC | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, attempt ? CREATE_NEW : OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return win32::last_error("open " + path);
    BY_HANDLE_FILE_INFORMATION info{};
    ::GetFileInformationByHandle(file.get(), &info);
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    bool administrators = false;
    // An owner that cannot be read counts as not the administrator, so the entry is deleted and
    // made anew.
    if (::GetSecurityInfo(file.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                          &sd) == ERROR_SUCCESS) {
      administrators = is_administrator_sid(owner);
      ::LocalFree(sd);
    }
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) || !administrators) {
      file.reset();
      if (!::DeleteFileW(wide->c_str())) return win32::last_error("remove " + path);
      continue;
    }
    // The owner is already known to be the administrator, so only the DACL is set, from `mode` and
    // `group`.
    if (Status ok = apply_security(file.get(), path, mode, group); !ok) return ok.error();
    return file;
  }
  // Reached only when the entry created by CREATE_NEW still failed the owner or type check.
  return Error("open " + path + ": the entry keeps being replaced");
}

}  // namespace platform::trust
