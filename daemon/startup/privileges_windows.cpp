/*
 * Turns the administrator test into a Status whose error text explains that elevated rights are
 * needed.
 */
#include "privileges_windows.h"

#include "platform/accounts.h"

namespace korvald::startup {

platform::Status checkPrivileges() {
  if (!platform::accounts::is_administrator()) {
    return platform::Error("korvald must run as Administrator (elevated privileges required)");
  }
  return {};
}

}  // namespace korvald::startup
