#pragma once
// The system's own kinds of identity and ownership, under names both
// builds share: a process id, an account id, and the owners of a system
// handle and of a socket. Here they are the POSIX types themselves.
#ifdef _WIN32
#include <cstdint>
#include <string>
#else
#include <sys/types.h>
#endif

namespace platform {

#ifdef _WIN32
/// A process id (a DWORD).
using ProcessId = unsigned long;
/// An account: its security identifier as text ("S-1-5-32-544").
using AccountId = std::string;
/// A group of accounts: its security identifier as text.
using GroupId = std::string;
/// A socket as the system names it (a SOCKET).
using NativeSocket = std::uintptr_t;
#else
using ProcessId = pid_t;
/// An account: its user id.
using AccountId = uid_t;
/// A group of accounts: its group id.
using GroupId = gid_t;
/// A socket: its descriptor.
using NativeSocket = int;
#endif

}  // namespace platform
