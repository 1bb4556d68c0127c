#pragma once
// Error texts for failed system calls: "open /x: permission denied".
#include <string>

#include "platform/result.h"

namespace platform {

/// How the system's reason stands in the text: with its first letter in
/// lower case ("permission denied", the form of most of both programs'
/// errors) or as the system gives it ("Permission denied").
enum class Reason { LowerCase, AsGiven };

/// "ACTION: reason" for the errno value `err`.
Error sys_error(const std::string& action, int err, Reason reason = Reason::LowerCase);

}  // namespace platform
