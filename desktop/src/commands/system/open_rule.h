#pragma once
// The rule that decides which addresses are handed to the system's default
// handler: those that begin with "mailto:", "tel:", "http://" or
// "https://", then a letter, digit or "_", then at least one more character
// (not a line break). File paths, programs and other schemes never are.
#include <string_view>

namespace quillon::commands::system {

/// Whether `address` may be handed to the default handler.
bool may_open_with_default_handler(std::string_view address);

}  // namespace quillon::commands::system
