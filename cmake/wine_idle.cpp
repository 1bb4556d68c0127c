// An ordinary program that does nothing until it is ended: while one runs,
// Wine keeps its service manager (services.exe) up, which it otherwise ends
// seconds after the last ordinary program and starts afresh (with all its
// own services) on the next use.
#include <windows.h>

int main() {
  ::Sleep(INFINITE);
  return 0;
}
