/*
 * Tests setupLogging and isTerminal against real files. The fixture makes a folder per process,
 * sets umask 022 and points ProgramData at its data subfolder, so the service folder becomes
 * data/korvald inside it. StderrTo points file descriptor 2 elsewhere for a scope, which lets
 * tests read what the console writer printed and check what isTerminal sees.
 */
#include "logging_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace korvald::startup {
namespace {

namespace fs = std::filesystem;
using logging::Level;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Points fd 2 at `path` for the life of the object.
class StderrTo {
 public:
  // Flushing first sends output already buffered to the old target. The dup keeps the original
  // descriptor so the destructor can restore it.
  explicit StderrTo(const std::string& path, int flags = O_WRONLY | O_CREAT | O_TRUNC) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(path.c_str(), flags, 0644);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  // Flushing before dup2 makes output written during the redirect land in the file rather than
  // after the restore.
  ~StderrTo() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

class LoggingSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps parallel runs apart, and remove_all clears whatever an
    // earlier run left.
    dir_ = fs::temp_directory_path() / ("korvald-logging-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::umask(022);
    ::setenv("ProgramData", (dir_ / "data").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ProgramData");
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

// Level names are matched without regard to case, and the unknown name "verbose" gives Info. An
// empty name, "panic" and "disabled" give Fatal. Numeric texts map as the table lists, with 128
// and -129 falling back to Info.
TEST_F(LoggingSetupTest, LevelNamesApplyToEveryLogger) {
  // The lowest level an entry must have to be written; Fatal: none of
  // trace to error is written.
  const std::pair<const char*, Level> cases[] = {
      {"trace", Level::Trace}, {"DEBUG", Level::Debug}, {"Info", Level::Info},   {"warn", Level::Warn},
      {"ERROR", Level::Error}, {"fatal", Level::Fatal}, {"verbose", Level::Info}, {"", Level::Fatal},
      {"panic", Level::Fatal}, {"disabled", Level::Fatal}, {"-1", Level::Trace}, {"2", Level::Warn},
      {"127", Level::Fatal},  {"128", Level::Info},    {"-129", Level::Info},
  };
  logging::Logger root;
  // The child is made before any setupLogging call and still follows each new level, so the level
  // lives in the shared core.
  logging::Logger child = root.with_component("tunnel");
  for (const auto& [name, lowest] : cases) {
    SCOPED_TRACE(name);
    setupLogging(root, name, true);
    auto entries = std::make_shared<std::vector<logging::MemorySink::Entry>>();
    // The sink is replaced after setup so the entries the child writes can be counted.
    root.set_sink(std::make_unique<logging::MemorySink>(entries));
    for (Level level : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
      child.log(level, "entry", {});
    }
    size_t want = 0;
    // This counts the five levels, taken as -1 to 3, that are at or above the lowest. For example,
    // Warn (2) lets 2 and 3 through, so want is 2, and Fatal lets none through.
    for (int l = -1; l <= 3; ++l) want += l >= static_cast<int>(lowest) ? 1 : 0;
    EXPECT_EQ(entries->size(), want);
  }
}

TEST_F(LoggingSetupTest, WithoutTerminalAppendsJsonLinesToDaemonLog) {
  fs::path folder = dir_ / "data" / "korvald";
  fs::create_directories(folder);
  // The earlier line must survive, which shows the file is appended to rather than truncated.
  std::ofstream(folder / "daemon.log") << "earlier line\n";

  logging::Logger log;
  setupLogging(log, "info", false);
  log.info("starting korvald", {{"version", "dev"}});
  log.debug("dropped");
  // Dropping the sink closes the file, so everything written is on disk before it is read.
  log.set_sink(nullptr);  // closes the file

  std::string text = read_file(folder / "daemon.log");
  // Each JSON line starts with the level, then the entry's fields, then the time, with the message
  // last.
  ASSERT_EQ(text.rfind("earlier line\n{\"level\":\"info\",\"version\":\"dev\",\"time\":\"", 0), 0u) << text;
  EXPECT_NE(text.find("\"message\":\"starting korvald\"}\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("dropped"), std::string::npos);
}

// The service folder gets mode 0700 and the log file 0600, while the ProgramData folder made on
// the way gets 0755 under the umask of 022.
TEST_F(LoggingSetupTest, CreatesTheFolderAndFileWithTheirModes) {
  logging::Logger log;
  setupLogging(log, "info", false);
  log.info("first");
  log.set_sink(nullptr);

  fs::path folder = dir_ / "data" / "korvald";
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((dir_ / "data").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((folder / "daemon.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_NE(read_file(folder / "daemon.log").find("\"message\":\"first\""), std::string::npos);
}

// The bound is 16 KiB per file with two older files. After rotation, each rotated file keeps mode
// 0600 because the prepare step reopens it through OpenLog. No third older file exists, and the
// last cycle, 2999, is in the current file.
TEST_F(LoggingSetupTest, TheLogStaysUnderItsBoundWithTwoOlderFiles) {
  const logging::FileBound bound{16 * 1024, 2};
  logging::Logger log;
  setupLogging(log, "info", false, bound);
  // Far more than the three files hold, as many connections would write.
  for (int i = 0; i < 3000; ++i) log.info("state changed", {{"state", "connected"}, {"cycle", i}});
  log.set_sink(nullptr);

  fs::path folder = dir_ / "data" / "korvald";
  for (const char* name : {"daemon.log", "daemon.1.log", "daemon.2.log"}) {
    ASSERT_TRUE(fs::exists(folder / name)) << name;
    EXPECT_LE(fs::file_size(folder / name), bound.max_bytes) << name;
    struct stat info {};
    ASSERT_EQ(::stat((folder / name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u) << name;
  }
  EXPECT_FALSE(fs::exists(folder / "daemon.3.log"));
  EXPECT_NE(read_file(folder / "daemon.log").find("\"cycle\":2999"), std::string::npos) << "the newest entries";
}

TEST_F(LoggingSetupTest, ErrorsThatCannotBeWrittenToTheLogGoToTheConsole) {
  // A log that takes nothing, as on a full disk.
  logging::Logger log;
  // /dev/full refuses every write, and the second argument is where entries that cannot be written
  // go, but only errors reach it.
  log.set_sink(logging::bounded_json_sink(
      std::make_unique<logging::RotatingFile>("/dev/full", logging::FileBound{1 << 20, 1}, nullptr),
      std::fopen((dir_ / "console").c_str(), "w")));
  log.info("starting korvald");
  log.error("failed to prepare the service folder");
  log.set_sink(nullptr);
  std::string console = read_file(dir_ / "console");
  EXPECT_NE(console.find("\"message\":\"failed to prepare the service folder\""), std::string::npos) << console;
  EXPECT_EQ(console.find("starting korvald"), std::string::npos) << "only errors";
}

// The link is replaced by a regular file, and the file it pointed to stays empty.
TEST_F(LoggingSetupTest, ALinkInPlaceOfTheLogIsReplacedNeverFollowed) {
  fs::path folder = dir_ / "data" / "korvald";
  fs::create_directories(folder);
  std::ofstream(dir_ / "elsewhere") << "";
  fs::create_symlink(dir_ / "elsewhere", folder / "daemon.log");
  logging::Logger log;
  setupLogging(log, "info", false);
  log.info("written");
  log.set_sink(nullptr);
  EXPECT_EQ(read_file(dir_ / "elsewhere"), "");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / "daemon.log")));
  EXPECT_NE(read_file(folder / "daemon.log").find("\"message\":\"written\""), std::string::npos);
}

TEST_F(LoggingSetupTest, KeepsTheWriterWhenNoFolderCanBeHad) {
  // ProgramData and the temporary folder are files, so neither the folder
  // nor its fallback can be made.
  std::ofstream(dir_ / "elsewhere") << "";
  ::setenv("ProgramData", (dir_ / "elsewhere").c_str(), 1);
  const char* tmp = std::getenv("TMPDIR");
  const std::string savedTmp = tmp ? tmp : "";
  ::setenv("TMPDIR", (dir_ / "elsewhere").c_str(), 1);
  logging::Logger log;
  auto entries = std::make_shared<std::vector<logging::MemorySink::Entry>>();
  log.set_sink(std::make_unique<logging::MemorySink>(entries));
  // With no folder available, setupLogging returns early, so the MemorySink set just before still
  // receives the entry.
  setupLogging(log, "info", false);
  log.info("still here");
  savedTmp.empty() ? ::unsetenv("TMPDIR") : ::setenv("TMPDIR", savedTmp.c_str(), 1);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(read_file(dir_ / "elsewhere"), "");
}

// The console writer prints a short level tag such as INF and no JSON "message" key.
TEST_F(LoggingSetupTest, TerminalGetsConsoleLines) {
  std::string captured = (dir_ / "stderr.txt").string();
  {
    StderrTo redirect(captured);
    logging::Logger log;
    setupLogging(log, "info", true);
    log.info("starting korvald", {{"version", "dev"}});
  }
  std::string text = read_file(captured);
  EXPECT_NE(text.find("INF"), std::string::npos) << text;
  EXPECT_NE(text.find("starting korvald"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"message\""), std::string::npos) << text;
}

TEST_F(LoggingSetupTest, TerminalMeansCharacterDevice) {
  {
    StderrTo redirect((dir_ / "stderr.txt").string());
    EXPECT_FALSE(isTerminal());
  }
  {
    // /dev/null already exists and is a character device, so it counts as a terminal. A regular
    // file does not.
    StderrTo redirect("/dev/null", O_WRONLY);
    EXPECT_TRUE(isTerminal());
  }
}

}  // namespace
}  // namespace korvald::startup
