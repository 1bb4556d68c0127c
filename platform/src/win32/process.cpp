// Child processes on Windows: CreateProcessW with the command line quoted
// for the child's parser, its own environment block, output pipes and an
// explicit list of the handles it inherits, in a job object of its own
// (which kill() ends as a whole, and which ends the child with this process
// when it is tied to it) and in a process group of its own (which a console
// break reaches).
#include "platform/process.h"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "../process_spec.h"
#include "../windows_command_line.h"
#include "platform/ascii.h"
#include "platform/unique_handle.h"
#include "win32_support.h"

namespace platform {
namespace {

// How long wait() lets the readers reach end of file after the child has
// ended; a descendant still holding an output pipe after that no longer
// holds up the caller (its output is dropped).
constexpr auto kDrainGrace = std::chrono::seconds(1);

// The exit code of a child ended by kill().
constexpr UINT kKilledExitCode = 1;

bool same_env_name(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    wchar_t x = a[i] < 128 ? static_cast<wchar_t>(ascii_lower(static_cast<char>(a[i]))) : a[i];
    wchar_t y = b[i] < 128 ? static_cast<wchar_t>(ascii_lower(static_cast<char>(b[i]))) : b[i];
    if (x != y) return false;
  }
  return true;
}

// The own environment with the child's given entries in place of same-named
// ones (names compare without regard to case, as Windows compares them), as a
// block of NUL-terminated entries ending in an empty one.
std::wstring environment_block(const std::vector<std::pair<std::wstring, std::wstring>>& replace) {
  std::wstring block;
  wchar_t* own = ::GetEnvironmentStringsW();
  for (const wchar_t* e = own; e && *e; e += wcslen(e) + 1) {
    std::wstring_view entry(e);
    // Entries like "=C:=C:\x" keep the drives' folders; their name starts
    // after the first character.
    std::wstring_view name = entry.substr(0, entry.find(L'=', 1));
    bool replaced = false;
    for (const auto& r : replace) replaced |= same_env_name(name, r.first);
    if (!replaced) block.append(entry).push_back(L'\0');
  }
  if (own) ::FreeEnvironmentStringsW(own);
  for (size_t i = 0; i < replace.size(); ++i) {
    bool later_same = false;
    for (size_t j = i + 1; j < replace.size(); ++j) later_same |= same_env_name(replace[j].first, replace[i].first);
    if (!later_same) block.append(replace[i].first).append(L"=").append(replace[i].second).push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

// One output pipe's reader. The sink is called under `mu`, so once `dropped`
// is set no call is running and none follows: the caller's sink may go.
struct Reader {
  std::mutex mu;
  OutputSink sink;
  bool dropped = false;
  bool done = false;
  std::condition_variable done_cv;
};

void read_stream(UniqueHandle pipe, std::shared_ptr<Reader> reader) {
  char buf[16384];
  bool sink_ok = true;
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(pipe.get(), buf, sizeof buf, &n, nullptr) || n == 0) break;
    std::lock_guard lock(reader->mu);
    if (reader->dropped || !sink_ok) continue;
    try {
      reader->sink(std::string_view(buf, n));
    } catch (...) {
      sink_ok = false;
    }
  }
  std::lock_guard lock(reader->mu);
  reader->done = true;
  reader->done_cv.notify_all();
}

}  // namespace

struct ChildProcess::Impl {
  DWORD pid = 0;
  UniqueHandle process;
  UniqueHandle job;
  std::unique_ptr<reach::Block> block;
  std::shared_ptr<CancelScope> scope;
  int cancel_id = -1;

  std::mutex mu;
  bool ended = false;
  int exit_code = -1;

  std::mutex join_mu;
  std::vector<std::pair<std::thread, std::shared_ptr<Reader>>> readers;
  bool readers_joined = false;

  // Ends the child and everything in its job. With `after_end` also what
  // is left in the job once the child has ended (a handle, unlike a pid, is
  // never reused, so that ends nothing else).
  void kill_group(bool after_end = false) {
    std::lock_guard lock(mu);
    if (ended && !after_end) return;
    if (!::TerminateJobObject(job.get(), kKilledExitCode) && !ended) {
      ::TerminateProcess(process.get(), kKilledExitCode);
    }
  }

  // Caller holds mu.
  bool check_ended_locked(DWORD timeout) {
    if (ended) return true;
    if (::WaitForSingleObject(process.get(), timeout) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    exit_code = ::GetExitCodeProcess(process.get(), &code) ? static_cast<int>(code) : -1;
    ended = true;
    block.reset();
    return true;
  }

  void wait_exit() {
    ::WaitForSingleObject(process.get(), INFINITE);
    std::lock_guard lock(mu);
    check_ended_locked(0);
  }

  void start_reader(UniqueHandle pipe, OutputSink sink) {
    auto reader = std::make_shared<Reader>();
    reader->sink = std::move(sink);
    readers.emplace_back(std::thread(read_stream, std::move(pipe), reader), reader);
  }

  void join_readers() {
    std::lock_guard join_lock(join_mu);
    if (readers_joined) return;
    const auto deadline = std::chrono::steady_clock::now() + kDrainGrace;
    for (auto& [thread, reader] : readers) {
      std::unique_lock lock(reader->mu);
      if (reader->done_cv.wait_until(lock, deadline, [&] { return reader->done; })) {
        lock.unlock();
        thread.join();
      } else {
        // A descendant holds the pipe: the reader ends when it lets go.
        reader->dropped = true;
        lock.unlock();
        thread.detach();
      }
    }
    readers_joined = true;
  }
};

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const ProcessSpec& spec, OutputSink out, OutputSink err,
                                                          std::shared_ptr<CancelScope> scope) {
  if (auto ok = detail::check_spec(spec); !ok) return ok.error();
  const std::string action = "start " + spec.program;
  if (scope && scope->cancelled()) return Error(action + ": cancelled");

  auto line = detail::windows_command_line(spec.program, spec.args);
  if (!line) return line.error();
  auto wide_line = win32::to_wide(*line);
  auto program = win32::to_wide(spec.program);
  auto folder = win32::to_wide(spec.working_dir);
  std::vector<std::pair<std::wstring, std::wstring>> env;
  for (const auto& [name, value] : spec.env) {
    auto n = win32::to_wide(name);
    auto v = win32::to_wide(value);
    if (!n || !v) return Error(action + ": invalid environment entry \"" + name + "\"");
    env.emplace_back(*n, *v);
  }
  if (!wide_line || !program || !folder) return Error(action + ": not valid UTF-8");
  std::wstring block = environment_block(env);

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle null_device(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         &inherit, OPEN_EXISTING, 0, nullptr));
  if (!null_device) return win32::last_error(action);
  // [0] stdout, [1] stderr: our read end, the child's write end.
  UniqueHandle read_end[2], write_end[2];
  const bool wanted[2] = {static_cast<bool>(out), static_cast<bool>(err)};
  for (int i = 0; i < 2; ++i) {
    if (!wanted[i]) continue;
    HANDLE r = nullptr, w = nullptr;
    if (!::CreatePipe(&r, &w, &inherit, 0)) return win32::last_error(action);
    read_end[i].reset(r);
    write_end[i].reset(w);
    ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  }

  // The child inherits these three and no other handle of this process.
  HANDLE inherited[3] = {null_device.get(), wanted[0] ? write_end[0].get() : null_device.get(),
                         wanted[1] ? write_end[1].get() : null_device.get()};
  HANDLE list[3];
  size_t count = 0;
  for (HANDLE h : inherited) {
    bool seen = false;
    for (size_t i = 0; i < count; ++i) seen |= list[i] == h;
    if (!seen) list[count++] = h;
  }
  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return win32::last_error(action);
  struct AttrsGone {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrsGone() { ::DeleteProcThreadAttributeList(a); }
  } attrs_gone{attrs};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list, count * sizeof(HANDLE),
                                   nullptr, nullptr)) {
    return win32::last_error(action);
  }

  auto impl = std::make_unique<Impl>();
  impl->job.reset(::CreateJobObjectW(nullptr, nullptr));
  if (!impl->job) return win32::last_error(action);
  if (spec.end_with_parent) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(impl->job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      return win32::last_error(action);
    }
  }

  // The block is on the program's identity, in force before it runs.
  if (spec.reach) {
    auto block = spec.reach->add({spec.program, "", 0, 0}, spec.reach_allowed);
    if (!block) {
      return Error(action + ": the engine's block of this machine could not be set up: " + block.error().message());
    }
    impl->block = std::move(*block);
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = inherited[0];
  startup.StartupInfo.hStdOutput = inherited[1];
  startup.StartupInfo.hStdError = inherited[2];
  startup.lpAttributeList = attrs;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED;
  if (spec.hide_window) flags |= CREATE_NO_WINDOW;
  PROCESS_INFORMATION info{};
  // The program is named in full: CreateProcessW neither searches for it
  // nor adds an extension.
  if (!::CreateProcessW(program->c_str(), wide_line->data(), nullptr, nullptr, TRUE, flags, block.data(),
                        folder->empty() ? nullptr : folder->c_str(), &startup.StartupInfo, &info)) {
    return win32::last_error(action);
  }
  impl->process.reset(info.hProcess);
  UniqueHandle thread(info.hThread);
  impl->pid = info.dwProcessId;
  // In its job before it runs a single instruction, so nothing it starts
  // escapes the job.
  if (!::AssignProcessToJobObject(impl->job.get(), info.hProcess)) {
    Error failed = win32::last_error(action);
    ::TerminateProcess(info.hProcess, kKilledExitCode);
    ::WaitForSingleObject(info.hProcess, INFINITE);
    return failed;
  }
  ::ResumeThread(thread.get());
  for (auto& w : write_end) w.reset();

  if (out) impl->start_reader(std::move(read_end[0]), std::move(out));
  if (err) impl->start_reader(std::move(read_end[1]), std::move(err));
  if (scope) {
    Impl* raw = impl.get();
    impl->cancel_id = scope->on_cancel([raw] { raw->kill_group(); });
    impl->scope = std::move(scope);
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() {
  if (impl_->scope) impl_->scope->remove_callback(impl_->cancel_id);
  impl_->kill_group();
  impl_->wait_exit();
  impl_->join_readers();
}

ProcessId ChildProcess::pid() const { return impl_->pid; }

int ChildProcess::wait() {
  impl_->wait_exit();
  impl_->join_readers();
  std::lock_guard lock(impl_->mu);
  return impl_->exit_code;
}

std::optional<int> ChildProcess::try_wait() {
  std::lock_guard lock(impl_->mu);
  if (!impl_->check_ended_locked(0)) return std::nullopt;
  return impl_->exit_code;
}

void ChildProcess::kill() { impl_->kill_group(true); }

void ChildProcess::ask_to_stop() {
  std::lock_guard lock(impl_->mu);
  if (impl_->check_ended_locked(0)) return;
  // The child leads a process group of its own, so the break reaches it
  // and what it started, and not this process.
  if (::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, impl_->pid)) return;
  // A break reaches only processes on the sender's console. A service has
  // none, and a hidden child has one of its own: the break is sent from the
  // child's console, attached for the moment, with this process's own
  // handling of breaks turned off meanwhile.
  static std::mutex console_mu;
  std::lock_guard console_lock(console_mu);
  if (::GetConsoleWindow() != nullptr || !::AttachConsole(impl_->pid)) return;
  ::SetConsoleCtrlHandler(nullptr, TRUE);
  ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, impl_->pid);
  ::FreeConsole();
  ::SetConsoleCtrlHandler(nullptr, FALSE);
}

}  // namespace platform
