/*
 * Gives each State its lower-case name.
 */
#include "tunnel/state.h"

namespace korvald::tunnel {

std::string String(State s) {
  switch (s) {
    case State::Disconnected:
      return "disconnected";
    case State::Connecting:
      return "connecting";
    case State::Connected:
      return "connected";
    case State::Disconnecting:
      return "disconnecting";
    case State::Reconnecting:
      return "reconnecting";
    case State::Error:
      return "error";
  }
  // Reached only for a value cast from an integer outside the six enumerators.
  return "unknown";
}

}  // namespace korvald::tunnel
