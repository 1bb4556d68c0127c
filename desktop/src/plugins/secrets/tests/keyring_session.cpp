/*
 * Brings up a private D-Bus session bus and gnome-keyring-daemon under a fresh temporary home, so
 * Secret Service code can run against a keyring of its own. shared starts one session per process.
 * start launches the bus, points DBUS_SESSION_BUS_ADDRESS at it and starts the keyring.
 * restart_keyring replaces the keyring daemon on the same bus. The destructor stops both daemons,
 * restores the variable and deletes the folder.
 */
#include "keyring_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <libsecret/secret.h>

namespace quillon::plugins::secrets::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kKeyringDaemon = "/usr/bin/gnome-keyring-daemon";
constexpr const char* kKeyringPassword = "test-keyring-password";

// Starts a program with the given environment, its output discarded and
// `input` written to its standard input (then closed).
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& input) {
  // Built before the fork: the child of a threaded process may only make
  // async-signal-safe calls until it executes.
  std::vector<char*> args, envp;
  // execve takes non-const pointers; the strings belong to the caller and outlive the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  args.push_back(nullptr);
  envp.push_back(nullptr);
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    // A test program that crashes leaves no daemon behind.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The pipe's read end becomes standard input, and both original ends are then closed in the
    // child.
    dup2(pipe_fds[0], STDIN_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    dup2(null_fd, STDERR_FILENO);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(pipe_fds[0]);
  // Written only when fork succeeded. Closing the write end afterwards gives the child the end of
  // its input.
  if (pid > 0 && !input.empty()) (void)!write(pipe_fds[1], input.data(), input.size());
  close(pipe_fds[1]);
  return pid;
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // waitpid reaps the child; pid is then -1, so a second stop does nothing.
  waitpid(pid, nullptr, 0);
  pid = -1;
}

template <class Ready>
bool wait_until(Ready ready) {
  // Polls every 20 ms for up to 10 s, and returns false on timeout.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Asked of the bus itself, which never starts a service for the question.
bool name_has_owner(const std::string& address, const char* name) {
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  bool owned = false;
  if (reply) {
    gboolean value = FALSE;
    g_variant_get(reply, "(b)", &value);
    owned = value;
    g_variant_unref(reply);
  } else {
    g_error_free(error);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return owned;
}

// Set when shared first runs, whether or not the start succeeds.
bool g_started = false;

}  // namespace

KeyringSession* KeyringSession::shared(std::string& why_not) {
  static std::string failure;
  // A function-local static, so the session starts at most once per process. Later calls return
  // the same pointer, or null, along with the stored failure text.
  static std::unique_ptr<KeyringSession> session = [] {
    g_started = true;
    return start(failure);
  }();
  why_not = failure;
  return session.get();
}

bool KeyringSession::started() { return g_started; }

std::unique_ptr<KeyringSession> KeyringSession::start(std::string& why_not) {
  for (const char* tool : {kDbusDaemon, kKeyringDaemon}) {
    if (access(tool, X_OK) != 0) {
      why_not = std::string(tool) + " is not installed";
      return nullptr;
    }
  }
  std::string pattern = (fs::temp_directory_path() / "quillon-keyring-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    why_not = "no temporary folder";
    return nullptr;
  }
  // From here the session owns the folder and the daemons. Each failed return below destroys it,
  // which stops whatever was started and removes the folder; the environment is untouched until
  // bus_address_set_ is true.
  std::unique_ptr<KeyringSession> session(new KeyringSession());
  session->home_ = pattern;
  for (const char* sub : {"run", "data", "config", "cache"}) fs::create_directories(fs::path(pattern) / sub);
  // XDG_RUNTIME_DIR must be private to the user, with mode 0700.
  chmod((fs::path(pattern) / "run").c_str(), 0700);
  session->bus_address_ = "unix:path=" + (fs::path(pattern) / "bus").string();

  // --nofork keeps the daemon as this process's child, so stop can signal and reap it.
  session->bus_pid_ = spawn({kDbusDaemon, "--session", "--nofork", "--nopidfile", "--address=" + session->bus_address_},
                            {"HOME=" + session->home_, "PATH=/usr/bin:/bin"}, "");
  // The bus owns org.freedesktop.DBus itself, so the wait ends once the bus accepts connections.
  if (session->bus_pid_ <= 0 ||
      !wait_until([&] { return name_has_owner(session->bus_address_, "org.freedesktop.DBus"); })) {
    why_not = "the session bus did not start";
    return nullptr;
  }
  // The old address is saved before it is replaced; bus_address_set_ tells the destructor to
  // restore or unset the variable.
  if (const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS")) session->previous_bus_address_ = previous;
  session->bus_address_set_ = true;
  setenv("DBUS_SESSION_BUS_ADDRESS", session->bus_address_.c_str(), 1);
  if (!session->start_keyring()) {
    why_not = "the keyring daemon did not come up";
    return nullptr;
  }
  return session;
}

bool KeyringSession::start_keyring() {
  const fs::path home(home_);
  // Every XDG folder lies inside home_, which matches keyring_dir's data/keyrings under
  // XDG_DATA_HOME.
  std::vector<std::string> env = {
      "HOME=" + home_,
      "XDG_RUNTIME_DIR=" + (home / "run").string(),
      "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(),
      "XDG_CACHE_HOME=" + (home / "cache").string(),
      "DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
      "PATH=/usr/bin:/bin",
  };
  // --unlock reads the password from standard input and creates the login
  // keyring with it, which becomes the default collection.
  keyring_pid_ = spawn({kKeyringDaemon, "--foreground", "--unlock", "--components=secrets"}, env, kKeyringPassword);
  return keyring_pid_ > 0 && wait_until([&] { return name_has_owner(bus_address_, "org.freedesktop.secrets"); });
}

bool KeyringSession::restart_keyring() {
  // libsecret keeps its session with the old daemon: drop it first.
  secret_service_disconnect();
  stop(keyring_pid_);
  // Waits for the old daemon to give up its name before a new one starts; whether the new daemon
  // came up is decided by start_keyring's own wait.
  wait_until([&] { return !name_has_owner(bus_address_, "org.freedesktop.secrets"); });
  return start_keyring();
}

std::string KeyringSession::keyring_dir() const { return (fs::path(home_) / "data" / "keyrings").string(); }

KeyringSession::~KeyringSession() {
  // Order: libsecret drops its connection, the keyring stops before the bus it uses, and then the
  // environment and the folder are put back.
  secret_service_disconnect();
  stop(keyring_pid_);
  stop(bus_pid_);
  if (bus_address_set_ && previous_bus_address_) {
    setenv("DBUS_SESSION_BUS_ADDRESS", previous_bus_address_->c_str(), 1);
  } else if (bus_address_set_) {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!home_.empty()) fs::remove_all(home_, ec);
}

}  // namespace quillon::plugins::secrets::testing
