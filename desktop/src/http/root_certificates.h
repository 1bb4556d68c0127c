#pragma once
// The root certificates the program carries: Debian's ca-certificates
// bundle as it was when the program was built, not the system's store.
#include <string_view>

namespace quillon::http {

/// The PEM bundle's bytes.
std::string_view builtin_root_certificates_pem();

}  // namespace quillon::http
