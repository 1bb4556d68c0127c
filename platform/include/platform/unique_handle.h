#pragma once
// The one owner of a system handle, beside UniqueFd: a Windows HANDLE
// (closed with CloseHandle) and a Windows SOCKET (closed with closesocket).
// Here both are descriptors, owned by UniqueFd itself.
#ifdef _WIN32
#include <cstdint>
#include <utility>
#else
#include "platform/unique_fd.h"
#endif

#include "platform/os_types.h"

namespace platform {

#ifdef _WIN32
/// Owns one HANDLE and closes it exactly once; null and
/// INVALID_HANDLE_VALUE hold nothing. Move-only.
class UniqueHandle {
 public:
  UniqueHandle() noexcept = default;
  explicit UniqueHandle(void* handle) noexcept : handle_(valid(handle) ? handle : nullptr) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  void* get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != nullptr; }
  [[nodiscard]] void* release() noexcept { return std::exchange(handle_, nullptr); }
  void reset(void* handle = nullptr) noexcept;

 private:
  static bool valid(void* handle) noexcept { return handle != nullptr && handle != reinterpret_cast<void*>(-1); }
  void* handle_ = nullptr;
};

/// Owns one SOCKET and closes it exactly once; INVALID_SOCKET holds
/// nothing. Move-only.
class UniqueSocket {
 public:
  static constexpr NativeSocket kNone = ~NativeSocket(0);
  UniqueSocket() noexcept = default;
  explicit UniqueSocket(NativeSocket socket) noexcept : socket_(socket) {}
  UniqueSocket(UniqueSocket&& other) noexcept : socket_(other.release()) {}
  UniqueSocket& operator=(UniqueSocket&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;
  ~UniqueSocket() { reset(); }

  NativeSocket get() const noexcept { return socket_; }
  explicit operator bool() const noexcept { return socket_ != kNone; }
  [[nodiscard]] NativeSocket release() noexcept { return std::exchange(socket_, kNone); }
  void reset(NativeSocket socket = kNone) noexcept;

 private:
  NativeSocket socket_ = kNone;
};
#else
using UniqueHandle = UniqueFd;
using UniqueSocket = UniqueFd;
#endif

}  // namespace platform
