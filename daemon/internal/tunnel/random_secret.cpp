/*
 * Draws 16 bytes from getrandom and spells each as two lower-case hex digits, high nibble first,
 * for a 32-character secret; failure gives an error with errno's text.
 */
#include "tunnel/random_secret.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace korvald::tunnel {

platform::Result<std::string> randomSecret() {
  unsigned char bytes[16];
  // A short read counts as a failure rather than giving a shorter secret.
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    return platform::Error(std::string("getrandom: ") + std::strerror(errno));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace korvald::tunnel
