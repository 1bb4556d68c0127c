// Loaded into korvald by the crash tests: the process is killed (SIGKILL,
// as a power cut would end it) at the moment a file whose temporary name
// starts with KILL_INSIDE_WRITE is complete but not yet renamed into place.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern "C" int rename(const char* from, const char* to) {
  using Rename = int (*)(const char*, const char*);
  static Rename real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  const char* aim = std::getenv("KILL_INSIDE_WRITE");
  const char* slash = std::strrchr(from, '/');
  const char* name = slash ? slash + 1 : from;
  if (aim && *aim && std::strncmp(name, aim, std::strlen(aim)) == 0) ::kill(::getpid(), SIGKILL);
  return real(from, to);
}
