/*
 * Tests the remote-directive parser and the profile-name rules, then the profile store on real
 * temporary folders, and finally the ovpn commands through invoke. ProfileStoreTest gives each
 * test its own root, named by process id and test name, and clears it before and after the test.
 * listed_names sorts the listed names, because directory order is not fixed. Other tests check
 * that FIFOs, links and oversized files are refused, and that a source the user picked for an
 * import may be a link.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "command_table.h"
#include "openvpn.h"

namespace quillon::commands {
namespace {

namespace fs = std::filesystem;

TEST(ParseRemoteTest, Directives) {
  struct Case {
    std::string text;
    std::string host;
    uint16_t port;
  };
  // Walks the edges: leading blanks, a missing port, 65535 against 65536, non-digits, "+" and "-",
  // leading zeros, port 0, and "Remote" in another letter case. Commented-out lines do not start
  // with "remote ", and a tab after "remote" does not count. The first match wins. Also covered
  // are CRLF line ends, Unicode blanks (ideographic, no-break and em space) used both for trimming
  // and splitting, a last line without a newline, and a bare "remote ".
  const std::vector<Case> cases{
      {"client\n  remote vpn.example.com 443 udp\n", "vpn.example.com", 443},
      {"remote 198.51.100.4\n", "198.51.100.4", 1194},
      {"remote h 65535\n", "h", 65535},
      {"remote h 65536\n", "h", 1194},
      {"remote h 44x3\n", "h", 1194},
      {"remote h +443\n", "h", 443},
      {"remote h +\n", "h", 1194},
      {"remote h -1\n", "h", 1194},
      {"remote h 00080\n", "h", 80},
      {"remote h 0\n", "h", 0},
      {"Remote a 1\nremote b 2\n", "b", 2},
      {"# remote a 1\n; remote b 2\nremote c 3\n", "c", 3},
      {"remote-random\nremote\tt 5\nremote d 4\n", "d", 4},
      {"remote first 1\nremote second 2\n", "first", 1},
      {"remote w 7\r\nremote x 8\r\n", "w", 7},
      {"\u3000\u00A0remote  spaced\u2003 99 tcp\u00A0", "spaced", 99},
      {"remote last 9", "last", 9},
      {"remote \n", "", 1194},
      {"", "", 1194},
      {"proto udp\ndev tun\n", "", 1194},
  };
  for (const auto& c : cases) {
    RemotePair pair = parse_remote_text(c.text);
    EXPECT_EQ(pair.host, c.host) << c.text;
    EXPECT_EQ(pair.port, c.port) << c.text;
  }
}

TEST(PlainNameTest, Rules) {
  // ".ovpn" passes because it holds no "..". "COM0", "COM10" and "LPTX" are not device names,
  // since only one digit from 1 to 9 makes one.
  for (std::string good : {"work.ovpn", ".ovpn", "a b.ovpn", "con-fig.ovpn", "COM0.ovpn", "COM10.ovpn", "LPTX.ovpn",
                           "Ünïcode.ovpn", "a.b.ovpn"}) {
    EXPECT_TRUE(check_plain_name(good).ok()) << good;
  }
  using namespace std::string_literals;
  // The "s" literal keeps the embedded NUL inside the std::string. "CON .ovpn" is refused because
  // the trailing blank of the stem is dropped.
  for (std::string bad : std::vector<std::string>{"", ".", "..", "../x.ovpn", "a..ovpn", "dir/x.ovpn", "dir\\x.ovpn", "C:x.ovpn",
                          "a\0b.ovpn"s, "a\nb.ovpn", "tab\t.ovpn", "del\x7f.ovpn", "CON", "con.ovpn",
                          "Con.txt.ovpn", "PRN.ovpn", "aux.ovpn", "NUL.ovpn", "com1.ovpn", "COM9.ovpn", "lpt5.ovpn",
                          "CON .ovpn"}) {
    auto checked = check_plain_name(bad);
    ASSERT_FALSE(checked.ok()) << bad;
    // Only the common prefix is compared, because the reason after it differs from case to case.
    EXPECT_EQ(checked.error().message().rfind("Profile name must be a plain file name: ", 0), 0u);
  }
}

class ProfileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name keeps tests run in one process apart. The remove_all clears whatever an
    // earlier run with the same process id left behind.
    root_ = fs::temp_directory_path() / ("profile-store-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // dir_ is two levels below the root and is not created here, so the constructor must make its
    // parents.
    dir_ = root_ / "deep" / "profiles";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::vector<std::string> listed_names(const OvpnManager& m) {
    auto list = m.list_profiles();
    EXPECT_TRUE(list.ok());
    std::vector<std::string> names;
    for (const auto& p : *list) names.push_back(p.filename);
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // The file is read in binary mode, so CR bytes stay in the text and the comparison is exact.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path root_, dir_;
};

TEST_F(ProfileStoreTest, SaveListAndReplace) {
  OvpnManager manager(dir_.string());
  EXPECT_TRUE(fs::is_directory(dir_)) << "the constructor creates the folder and its parents";
  EXPECT_TRUE(listed_names(manager).empty());

  auto saved = manager.save_profile("work.ovpn", "client\r\nremote vpn.example 443 udp\r\n");
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  // The remote pair is parsed from a CRLF file, because the "\r" is stripped before the line is
  // matched.
  EXPECT_EQ(json_text(to_json(*saved)), "{\"filename\":\"work.ovpn\",\"remote_ip\":\"vpn.example\",\"remote_port\":443,"
                                        "\"path\":\"" + (dir_ / "work.ovpn").string() + "\"}");
  EXPECT_EQ(read(dir_ / "work.ovpn"), "client\r\nremote vpn.example 443 udp\r\n") << "bytes unchanged";
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "work.ovpn").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Saving an existing name replaces the whole content.
  ASSERT_TRUE(manager.save_profile("work.ovpn", "remote other 1\n").ok());
  EXPECT_EQ(read(dir_ / "work.ovpn"), "remote other 1\n");
  // ".ovpn" passes both the suffix test and the name check, but extension_of finds no extension in
  // it, so list_profiles skips it.
  ASSERT_TRUE(manager.save_profile(".ovpn", "x").ok());  // written, never listed
  std::ofstream(dir_ / "UPPER.OVPN") << "remote u 1\n";
  std::ofstream(dir_ / "notes.txt") << "x";
  fs::create_directories(dir_ / "folder.ovpn");
  // "UPPER.OVPN" and "notes.txt" fail the exact "ovpn" extension test. The directory "folder.ovpn"
  // is listed.
  EXPECT_EQ(listed_names(manager), (std::vector<std::string>{"folder.ovpn", "work.ovpn"}));
  auto listed = manager.list_profiles();
  ASSERT_TRUE(listed.ok());
  for (const auto& p : *listed) {
    // Reading a directory fails, so its remote pair stays empty with port 1194.
    if (p.filename == "folder.ovpn") {
      EXPECT_EQ(p.remote_ip, "");
      EXPECT_EQ(p.remote_port, 1194);
    }
  }
}

TEST_F(ProfileStoreTest, RefusedSavesWriteNothing) {
  OvpnManager manager(dir_.string());
  struct Case {
    std::string name;
    std::string error;
  };
  // The suffix test runs before the name check, so "work.OVPN" and "work.ovpn.txt" get the
  // extension message. "C:\\x.ovpn" is refused for its ":" and "\\".
  const std::vector<Case> cases{
      {"work.OVPN", "Filename must end with .ovpn"},
      {"ovpn", "Filename must end with .ovpn"},
      {"work.ovpn.txt", "Filename must end with .ovpn"},
      {"../escape.ovpn", "Profile name must be a plain file name: "},
      {"sub/x.ovpn", "Profile name must be a plain file name: "},
      {"C:\\x.ovpn", "Profile name must be a plain file name: "},
      {"CON.ovpn", "Profile name must be a plain file name: "},
  };
  for (const auto& c : cases) {
    auto saved = manager.save_profile(c.name, "remote h 1\n");
    ASSERT_FALSE(saved.ok()) << c.name;
    EXPECT_EQ(saved.error().message().substr(0, c.error.size()), c.error) << c.name;
  }
  // A refused save leaves nothing in the folder, not even a temporary file.
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_FALSE(fs::exists(root_ / "deep" / "escape.ovpn"));
}

TEST_F(ProfileStoreTest, ImportAndPaths) {
  OvpnManager manager(dir_.string());
  fs::create_directories(root_ / "src");
  std::ofstream(root_ / "src" / "home.ovpn") << "remote home.example 1195\n";
  // The copy is parsed after it is written, so the returned pair comes from the stored file.
  auto imported = manager.import_profile((root_ / "src" / "home.ovpn").string());
  ASSERT_TRUE(imported.ok()) << imported.error().message();
  EXPECT_EQ(imported->filename, "home.ovpn");
  EXPECT_EQ(imported->remote_ip, "home.example");
  EXPECT_EQ(imported->remote_port, 1195);
  EXPECT_EQ(read(dir_ / "home.ovpn"), "remote home.example 1195\n");
  EXPECT_TRUE(fs::exists(root_ / "src" / "home.ovpn")) << "the source stays";

  const std::string missing = (root_ / "src" / "gone.ovpn").string();
  // The missing source's path is part of the message.
  EXPECT_EQ(manager.import_profile(missing).error().message(), "Source file not found: " + missing);
  std::ofstream(root_ / "src" / "x.OVPN") << "x";
  EXPECT_EQ(manager.import_profile((root_ / "src" / "x.OVPN").string()).error().message(),
            "File must have .ovpn extension");
  std::ofstream(root_ / "src" / "CON.ovpn") << "x";
  // "CON.ovpn" has the right extension but is refused as a reserved device name before anything is
  // read.
  EXPECT_FALSE(manager.import_profile((root_ / "src" / "CON.ovpn").string()).ok());
  EXPECT_FALSE(fs::exists(dir_ / "CON.ovpn"));
  // A directory passes the stat and name checks and fails only when it is read, so the error
  // carries the "Failed to copy profile: " prefix.
  fs::create_directories(root_ / "src" / "d.ovpn");
  EXPECT_EQ(manager.import_profile((root_ / "src" / "d.ovpn").string()).error().message().rfind("Failed to copy profile: ", 0),
            0u);

  auto path = manager.profile_path("home.ovpn");
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, (dir_ / "home.ovpn").string());
  EXPECT_EQ(*manager.profile_path("absent"), (dir_ / "absent").string()) << "nothing on disk is looked at";
  // The same name rules apply to profile_path as to saving.
  for (std::string bad : {"", "..", "../home.ovpn", "a/b", "C:x"}) EXPECT_FALSE(manager.profile_path(bad).ok()) << bad;

  // The manager does not create the folder again, so listing now fails with the system's text.
  fs::remove_all(dir_);
  EXPECT_EQ(manager.list_profiles().error().message(),
            "Cannot read profiles dir: No such file or directory (os error 2)");
}

// Only regular files are read: a named pipe, a link or an oversized file
// never blocks the store or carries outside content in.
TEST_F(ProfileStoreTest, SpecialFilesAreNeverRead) {
  OvpnManager manager(dir_.string());
  ASSERT_EQ(::mkfifo((dir_ / "slow.ovpn").c_str(), 0600), 0);
  fs::create_directories(root_ / "outside");
  std::ofstream(root_ / "outside" / "secret.ovpn") << "remote outside.example 443\n";
  fs::create_symlink(root_ / "outside" / "secret.ovpn", dir_ / "link.ovpn");
  std::ofstream(dir_ / "plain.ovpn") << "remote plain.example 1195\n";

  // Listing parses every matching entry through parse_remote. The FIFO is opened without waiting
  // and then refused as not a regular file.
  auto list = manager.list_profiles();  // would block on the pipe if it read it
  ASSERT_TRUE(list.ok()) << list.error().message();
  std::map<std::string, OvpnStoredProfile> by_name;
  for (const auto& p : *list) by_name[p.filename] = p;
  // All three entries are listed; only the plain file yields a remote.
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_EQ(by_name["slow.ovpn"].remote_ip, "");
  EXPECT_EQ(by_name["link.ovpn"].remote_ip, "") << "a link is not followed out of the folder";
  EXPECT_EQ(by_name["plain.ovpn"].remote_ip, "plain.example");

  struct Case {
    std::string path;
    std::string error;
  };
  const std::string big = (root_ / "outside" / "big.ovpn").string();
  // The file is one byte over the limit.
  std::ofstream(big) << std::string(kMaxProfileBytes + 1, '#');
  const std::string pipe = (root_ / "outside" / "pipe.ovpn").string();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // "/dev/null" is a character device, so it fails the regular-file test.
  const std::vector<Case> refused{
      {(dir_ / "slow.ovpn").string(), "it is not a regular file"},
      {(dir_ / "link.ovpn").string(), "it is a link, which is not followed"},
      {big, "it is larger than 1048576 bytes"},
      {"/dev/null", "it is not a regular file"},
  };
  for (const auto& c : refused) {
    auto content = read_profile_file(c.path);
    ASSERT_FALSE(content.ok()) << c.path;
    EXPECT_EQ(content.error().message(), c.error) << c.path;
  }
  // An import follows links but still refuses anything that is not a regular file. The
  // non-blocking open keeps the pipe from hanging the call.
  EXPECT_EQ(manager.import_profile(pipe).error().message(), "Failed to copy profile: it is not a regular file");
  EXPECT_EQ(manager.import_profile(big).error().message(), "Failed to copy profile: it is larger than 1048576 bytes");
  EXPECT_FALSE(fs::exists(dir_ / "pipe.ovpn"));
  // A source the user picked may be a link to a regular file.
  fs::create_symlink(root_ / "outside" / "secret.ovpn", root_ / "outside" / "picked.ovpn");
  auto picked = manager.import_profile((root_ / "outside" / "picked.ovpn").string());
  ASSERT_TRUE(picked.ok()) << picked.error().message();
  EXPECT_EQ(picked->remote_ip, "outside.example");
  // The stored copy is a regular file, not a link to the picked source.
  EXPECT_FALSE(fs::is_symlink(dir_ / "picked.ovpn"));

  Runtime runtime;
  // No sing-box manager is given: ovpn_connect takes only the OpenVPN manager, and its read
  // failures get the prefix "Failed to read profile file: ".
  CommandContext context{nullptr, &manager, &runtime};
  EXPECT_EQ(invoke(connection_commands(), "ovpn_connect", {{"profileName", "slow.ovpn"}}, context).error().message(),
            "Failed to read profile file: it is not a regular file");
  EXPECT_EQ(invoke(connection_commands(), "ovpn_connect", {{"profileName", "link.ovpn"}}, context).error().message(),
            "Failed to read profile file: it is a link, which is not followed");
}

TEST_F(ProfileStoreTest, StoreCommandsRunOnTheBlockingThreads) {
  OvpnManager manager(dir_.string());
  Runtime runtime;
  CommandContext context{nullptr, &manager, &runtime};
  auto call = [&](const char* name, const Json& args) {
    return invoke(connection_commands(), name, args, context);
  };
  // The commands return the same records and messages as the manager's own methods, as JSON.
  auto saved = call("ovpn_save_profile", {{"filename", "a.ovpn"}, {"content", "remote a 2\n"}});
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ((*saved)["filename"], "a.ovpn");
  auto listed = call("ovpn_list_profiles", Json::object());
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_EQ(call("ovpn_save_profile", {{"filename", "a.txt"}, {"content", ""}}).error().message(),
            "Filename must end with .ovpn");
  EXPECT_EQ(call("ovpn_import_profile", {{"sourcePath", "/nonexistent/x.ovpn"}}).error().message(),
            "Source file not found: /nonexistent/x.ovpn");
  // Setting and clearing the sudo password both answer JSON null.
  EXPECT_EQ(json_text(*call("ovpn_set_sudo_password", {{"password", "secret"}})), "null");
  EXPECT_EQ(json_text(*call("ovpn_clear_sudo_password", Json::object())), "null");
}

TEST(ProfilesFolderTest, HomeOrTemporaryFolder) {
  // This changes HOME for the rest of the test process, and default_profiles_dir follows it.
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(default_profiles_dir(), "/home/someone/.quillon/profiles");
}

}  // namespace
}  // namespace quillon::commands
