// Safe files on Windows: created with CREATE_NEW (an entry already at the
// name, a link included, makes the create fail instead of being followed),
// owner-only through a protected DACL, replaced with MoveFileExW (which
// replaces a link itself, never its target), and read only when they are
// no reparse point.
#include "platform/safe_file.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <random>

#include "platform/unique_handle.h"
#include "win32_support.h"

namespace platform {
namespace {

// The account text of this process's token user, used both as the trustee in the owner-only DACL
// and to compare file owners; the token handle closes when owned leaves scope.
Result<std::string> own_account() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return win32::last_error("open own token");
  UniqueHandle owned(token);
  return win32::token_user(token);
}

// A DACL that gives this account, SYSTEM and Administrators the file and
// nobody else, inheriting nothing; used when `mode` gives group and others
// nothing (the POSIX modes the callers name).
class FileSecurity {
 public:
  // Only a mode with all group and other bits clear gets the DACL: 0600 & 077 is 0, so the file is
  // owner-only, while 0644 & 077 is 044 and returns an empty FileSecurity whose attributes() is
  // null, leaving default security.
  static Result<FileSecurity> for_mode(unsigned mode) {
    FileSecurity out;
    if ((mode & 077) != 0) return out;
    auto self = own_account();
    if (!self) return self.error();
    // D:P marks the DACL protected against inheritance; each (A;;FA;;;X) entry allows full file
    // access to SY (SYSTEM), BA (Administrators) and this account.
    auto sddl = win32::to_wide("D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + *self + ")");
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl->c_str(), SDDL_REVISION_1, &sd, nullptr)) {
      return win32::last_error("make an owner-only file security");
    }
    out.sd_ = sd;
    out.attributes_.nLength = sizeof out.attributes_;
    out.attributes_.lpSecurityDescriptor = sd;
    out.attributes_.bInheritHandle = FALSE;
    return out;
  }
  FileSecurity() = default;
  // The source's descriptor is nulled so only one object frees it with LocalFree, and the copied
  // attributes are pointed at the moved descriptor.
  FileSecurity(FileSecurity&& other) noexcept : sd_(std::exchange(other.sd_, nullptr)), attributes_(other.attributes_) {
    attributes_.lpSecurityDescriptor = sd_;
  }
  FileSecurity& operator=(FileSecurity&&) = delete;
  ~FileSecurity() {
    if (sd_) ::LocalFree(sd_);
  }
  // Null when no descriptor was built, which CreateFileW takes as default security.
  SECURITY_ATTRIBUTES* attributes() { return sd_ ? &attributes_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

Status write_new(const std::wstring& path, const std::string& shown, std::string_view data, unsigned mode,
                 bool durable) {
  auto security = FileSecurity::for_mode(mode);
  if (!security) return security.error();
  // CREATE_NEW fails on any existing entry, FILE_FLAG_OPEN_REPARSE_POINT keeps a link from being
  // followed, and share mode 0 keeps others from opening the file while it is written.
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, security->attributes(), CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT |
                                      (durable ? FILE_FLAG_WRITE_THROUGH : 0),
                                  nullptr));
  if (!file) return win32::last_error("create " + shown);
  while (!data.empty()) {
    DWORD n = 0;
    // Writes at most 1 MiB (1 << 20 bytes) per call and advances by the n bytes actually written,
    // so a short write is continued rather than lost.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 20));
    if (!::WriteFile(file.get(), data.data(), chunk, &n, nullptr)) return win32::last_error("write " + shown);
    data.remove_prefix(n);
  }
  if (durable && !::FlushFileBuffers(file.get())) return win32::last_error("sync " + shown);
  // release hands the handle over so the close result can be reported; on earlier returns
  // UniqueHandle closes it.
  if (!::CloseHandle(file.release())) return win32::last_error("close " + shown);
  return {};
}

// Opens for reading without following a reparse point at the path; none is
// accepted there.
Result<UniqueHandle> open_no_link(const std::string& path, DWORD access) {
  auto wide = win32::to_wide(path);
  if (!wide) return Error("open " + path + ": not valid UTF-8");
  // FILE_FLAG_BACKUP_SEMANTICS lets a directory open too, and the full share mode blocks no other
  // user of the file; callers check the attributes of what was opened.
  UniqueHandle file(::CreateFileW(wide->c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                  nullptr));
  if (!file) return win32::last_error("open " + path);
  return file;
}

Result<std::string> owner_of(HANDLE file, const std::string& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // sd holds the descriptor that owner points into, so it is freed only after sid_text has read
  // the owner.
  DWORD rc = ::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return win32::error("read the owner of " + path, rc);
  auto text = win32::sid_text(owner);
  ::LocalFree(sd);
  return text;
}

}  // namespace

Status write_file_safely(const std::string& path, std::string_view data, SafeWriteOptions opts) {
  if (path.empty() || path.ends_with('/') || path.ends_with('\\')) {
    return Error("write \"" + path + "\": not a file path");
  }
  auto target = win32::to_wide(path);
  if (!target) return Error("write \"" + path + "\": not valid UTF-8");
  if (!opts.atomic_replace) {
    // DeleteFileW removes a link itself; CREATE_NEW then fails on whatever
    // appeared at the name meanwhile.
    if (!::DeleteFileW(target->c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
      return win32::last_error("remove " + path);
    }
    return write_new(*target, path, data, opts.mode, opts.durable);
  }
  // Each thread seeds its own generator once; the temp name is path plus ".tmp-" and a decimal
  // 64-bit number, so it lies beside the target for the rename.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const std::string temp = path + ".tmp-" + std::to_string(random());
  // Converts because path already did and the suffix is ASCII.
  auto wide_temp = win32::to_wide(temp);
  if (auto written = write_new(*wide_temp, temp, data, opts.mode, opts.durable); !written) {
    ::DeleteFileW(wide_temp->c_str());
    return written;
  }
  // Replaces the target in one step; with durable, MOVEFILE_WRITE_THROUGH waits until the move is
  // flushed.
  if (!::MoveFileExW(wide_temp->c_str(), target->c_str(),
                     MOVEFILE_REPLACE_EXISTING | (opts.durable ? MOVEFILE_WRITE_THROUGH : 0))) {
    Error failed = win32::last_error("rename " + temp + " to " + path);
    ::DeleteFileW(wide_temp->c_str());
    return failed;
  }
  return {};
}

Result<std::string> read_file(const std::string& path) {
  auto wide = win32::to_wide(path);
  if (!wide) return Error("open " + path + ": not valid UTF-8");
  // Opens with a plain OPEN_EXISTING, so a link at the path is resolved to its target.
  UniqueHandle file(::CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return win32::last_error("open " + path);
  return win32::read_all(file.get(), path);
}

Result<AccountId> file_owner(const std::string& path) {
  // Opening without following a reparse point yields the owner of the entry at path itself, link
  // or not.
  auto file = open_no_link(path, READ_CONTROL);
  if (!file) return file.error();
  return owner_of(file->get(), path);
}

Result<std::string> read_file_owned_by_self(const std::string& path) {
  auto file = open_no_link(path, GENERIC_READ | READ_CONTROL);
  if (!file) return file.error();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file->get(), &info)) return win32::last_error("stat " + path);
  // The entry opened is the path itself, so a link shows as a reparse point and is refused, and a
  // directory, which backup semantics let open, is refused next.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return Error("read " + path + ": is a link");
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return Error("read " + path + ": not a regular file");
  auto owner = owner_of(file->get(), path);
  if (!owner) return owner.error();
  auto self = own_account();
  if (!self) return self.error();
  // Compares the texts sid_text and token_user produce, naming the other owner in the error.
  if (*owner != *self) return Error("read " + path + ": owned by another account (" + *owner + ")");
  return win32::read_all(file->get(), path);
}

}  // namespace platform
