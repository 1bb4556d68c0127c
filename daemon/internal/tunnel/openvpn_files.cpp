/*
 * Places the OpenVPN working files. openvpnWorkingFolder picks a korvald folder under ProgramData
 * and falls back to the temporary folder. openvpnFiles builds the three paths inside whichever
 * folder was chosen, and writeWorkingFile writes each one owner-only. removeLeftoverOpenVPNSecrets
 * sweeps the same two candidate folders, so it reaches secrets left by an earlier run wherever
 * that run put them.
 */
#include "tunnel/openvpn_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/known_folders.h"
#include "platform/safe_file.h"
#include "tunnel/random_secret.h"

namespace korvald::tunnel {
namespace {

constexpr const char* kProfile = "openvpn.ovpn";
constexpr const char* kCredentials = "vpn-auth.tmp";
constexpr const char* kManagementPassword = "openvpn-management.tmp";

// "" when ProgramData is not set: the folder would then be relative to the
// working folder.
std::string preferredFolder() {
  std::string programData = platform::folders::program_data();
  if (programData.empty()) return "";
  return platform::folders::join(programData, "korvald");
}

}  // namespace

std::string openvpnWorkingFolder() {
  std::string folder = preferredFolder();
  if (folder.empty()) return platform::folders::temp_dir();
  struct stat st {};
  // EEXIST is accepted so an existing folder is reused; a plain file of that name also gives
  // EEXIST and is caught by the stat below.
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return platform::folders::temp_dir();
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return platform::folders::temp_dir();
  return folder;
}

OpenVPNFiles openvpnFiles(const std::string& folder) {
  return {platform::folders::join(folder, kProfile), platform::folders::join(folder, kCredentials),
          platform::folders::join(folder, kManagementPassword)};
}

platform::Status writeWorkingFile(const std::string& path, const std::string& text) {
  return platform::write_file_safely(path, text, {.mode = 0600, .atomic_replace = true});
}

void removeLeftoverOpenVPNSecrets() {
  // An unset ProgramData gives "" here and is skipped, so no relative path is ever unlinked.
  for (const std::string& folder : {preferredFolder(), platform::folders::temp_dir()}) {
    if (folder.empty()) continue;
    OpenVPNFiles files = openvpnFiles(folder);
    ::unlink(files.credentials.c_str());
    ::unlink(files.managementPassword.c_str());
  }
}

platform::Result<std::string> randomManagementPassword() { return randomSecret(); }

}  // namespace korvald::tunnel
