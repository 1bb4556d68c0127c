// A shared object planted for the hostile-profile tests: loading it writes
// the file named by KORVALD_TEST_MARKER, so a test sees whether any profile
// made the engine load it.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void markLoaded() {
  const char* path = getenv("KORVALD_TEST_MARKER");
  if (!path) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = write(fd, "loaded\n", 7);
  close(fd);
}
