#pragma once
// Secrets the service makes for one connection.
#include <string>

#include "platform/result.h"

namespace korvald::tunnel {

/// 128 bits from the system's random source as 32 lower-case hexadecimal
/// digits.
platform::Result<std::string> randomSecret();

}  // namespace korvald::tunnel
