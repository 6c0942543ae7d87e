#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <memory>

#include "platform/command_line.h"
#include "platform/detached_thread.h"
#include "platform/system_error.h"
#include "platform/win_handles.h"
#include "platform/win_text.h"

namespace kestrava::platform {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr UINT kTerminatedExitCode = 1;

SECURITY_ATTRIBUTES inheritable() {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  return sa;
}

HANDLE open_null_device() {
  SECURITY_ATTRIBUTES sa = inheritable();
  return CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                     OPEN_EXISTING, 0, nullptr);
}

// A file the child appends its output to, created or emptied first: the handle may only
// append, so that the host may shorten the file while the child writes. Shared, so that the
// host can read and shorten it, and a next engine empty it while an ended one's handle lingers.
HANDLE open_output_file(const fs::path& file) {
  HANDLE emptied = CreateFileW(file.c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (emptied == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
  CloseHandle(emptied);
  SECURITY_ATTRIBUTES sa = inheritable();
  return CreateFileW(file.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::wstring command_line_for(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::wstring> parts{program.wstring()};
  for (const std::string& arg : args) parts.push_back(widen(arg));
  return windows_command_line(parts);
}

// Restricts what the child inherits to exactly the given handles, so the host's other
// inheritable handles (pipes of a concurrent probe among them) stay with the host.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    handles_.erase(std::unique(handles_.begin(), handles_.end()), handles_.end());
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (size != 0 && InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      list_ = list;
      if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
        DeleteProcThreadAttributeList(list_);
        list_ = nullptr;
      }
    }
  }
  ~InheritList() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Returns 0 or the Win32 error code.
DWORD create_process(const fs::path& program, const std::vector<std::string>& args, DWORD flags,
                     HANDLE in, HANDLE out, HANDLE err, PROCESS_INFORMATION* pi,
                     const fs::path& working_dir = {}) {
  InheritList inherit({in, out, err});
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  if (inherit.get()) {
    si.lpAttributeList = inherit.get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  std::wstring line = command_line_for(program, args);
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                      working_dir.empty() ? nullptr : working_dir.c_str(), &si.StartupInfo, pi)) {
    return GetLastError();
  }
  return 0;
}

void discard_available(HANDLE pipe, bool* open) {
  char buffer[4096];
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
      *open = false;
      return;
    }
    if (available == 0) return;
    DWORD read = 0;
    DWORD want = std::min<DWORD>(available, sizeof buffer);
    if (!ReadFile(pipe, buffer, want, &read, nullptr)) {
      *open = false;
      return;
    }
  }
}

}  // namespace

struct ChildProcess::Impl {
  DWORD pid;
  UniqueHandle process;
  UniqueHandle thread;
};

namespace {

std::uint64_t creation_time(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

bool terminate_process(HANDLE process) {
  return TerminateProcess(process, kTerminatedExitCode) != 0;
}

// Blocks on the process handle until the process has ended, at most `limit`. True when it has.
bool wait_for_end(HANDLE process, std::chrono::milliseconds limit) {
  // INFINITE is one more than the longest bounded wait.
  const DWORD bounded = static_cast<DWORD>(std::clamp<long long>(limit.count(), 0, INFINITE - 1));
  return WaitForSingleObject(process, bounded) == WAIT_OBJECT_0;
}

// `pid` opened for waiting, querying and `access`; null when it cannot be opened. The handle
// keeps the pid from being reused while it is held.
HANDLE open_process(long pid, DWORD access) {
  return OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | access, FALSE,
                     static_cast<DWORD>(pid));
}

// Whether the opened `process` still runs as the one `who` names.
bool runs_as(HANDLE process, const ProcessIdentity& who) {
  return process != nullptr && !wait_for_end(process, std::chrono::milliseconds(0)) &&
         creation_time(process) == who.start_time;
}

}  // namespace

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

long ChildProcess::id() const { return impl_ ? static_cast<long>(impl_->pid) : -1; }

ProcessIdentity ChildProcess::identity() const {
  return impl_ ? ProcessIdentity{id(), creation_time(impl_->process.get())} : ProcessIdentity{};
}

std::optional<std::string> ChildProcess::exit_text() const {
  if (!impl_ || !wait_for_end(impl_->process.get(), std::chrono::milliseconds(0))) {
    return std::nullopt;
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(impl_->process.get(), &code)) return std::string("ended");
  return "exit code " + std::to_string(code);
}

void ChildProcess::terminate() {
  if (impl_) terminate_process(impl_->process.get());
}

bool ChildProcess::wait_until_ended(std::chrono::milliseconds limit) const {
  return !impl_ || wait_for_end(impl_->process.get(), limit);
}

namespace {

// Runs `ended` on a thread of its own once `process` has ended. The thread waits on a handle
// of its own, so that the wait outlives whoever holds `process`.
void watch_for_end(HANDLE process, std::function<void()> ended) {
  HANDLE own = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &own, SYNCHRONIZE, FALSE,
                       0))
    return;
  auto kept = std::make_shared<UniqueHandle>(own);
  (void)run_detached([kept, ended = std::move(ended)] {
    if (WaitForSingleObject(kept->get(), INFINITE) == WAIT_OBJECT_0) ended();
  });
}

}  // namespace

void ChildProcess::when_ended(std::function<void()> ended) {
  if (impl_) watch_for_end(impl_->process.get(), std::move(ended));
}

void when_process_ends(const ProcessIdentity& who, std::function<void()> ended) {
  UniqueHandle process(open_process(who.pid, 0));
  if (runs_as(process.get(), who)) {
    watch_for_end(process.get(), std::move(ended));
  } else {
    // Ended already: reported all the same, and never on the caller's thread.
    (void)run_detached(std::move(ended));
  }
}

std::optional<ProcessIdentity> identify_process(long pid) {
  UniqueHandle process(open_process(pid, 0));
  if (!process.valid() || wait_for_end(process.get(), std::chrono::milliseconds(0))) {
    return std::nullopt;
  }
  return ProcessIdentity{pid, creation_time(process.get())};
}

bool terminate_if_same(const ProcessIdentity& who) {
  UniqueHandle process(open_process(who.pid, PROCESS_TERMINATE));
  return runs_as(process.get(), who) && terminate_process(process.get());
}

bool wait_until_ended(const ProcessIdentity& who, std::chrono::milliseconds limit) {
  UniqueHandle process(open_process(who.pid, 0));
  return !runs_as(process.get(), who) || wait_for_end(process.get(), limit);
}

Result<ChildProcess> spawn_quiet(const fs::path& program, const std::vector<std::string>& args,
                                 const fs::path& working_dir, const fs::path& error_file) {
  UniqueHandle null_device(open_null_device());
  if (!null_device.valid()) return Status::Error(last_system_error_text());
  UniqueHandle output(error_file.empty() ? nullptr : open_output_file(error_file));
  if (!error_file.empty() && !output.valid()) return Status::Error(last_system_error_text());
  PROCESS_INFORMATION pi{};
  DWORD error =
      create_process(program, args, CREATE_NO_WINDOW, null_device.get(), null_device.get(),
                     output.valid() ? output.get() : null_device.get(), &pi, working_dir);
  if (error != 0) return Status::Error(system_error_text(static_cast<int>(error)));
  auto impl = std::make_unique<ChildProcess::Impl>();
  impl->pid = pi.dwProcessId;
  *impl->process.out() = pi.hProcess;
  *impl->thread.out() = pi.hThread;
  return ChildProcess(std::move(impl));
}

bool probe_exits_zero(const fs::path& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit) {
  UniqueHandle null_device(open_null_device());
  UniqueHandle read_end, write_end;
  SECURITY_ATTRIBUTES sa = inheritable();
  if (!null_device.valid() || !CreatePipe(read_end.out(), write_end.out(), &sa, 0)) return false;
  SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
  PROCESS_INFORMATION pi{};
  // No console window either: a console engine started from this GUI program would flash
  // one up at every lookup.
  if (create_process(program, args, CREATE_NO_WINDOW, null_device.get(), write_end.get(),
                     write_end.get(), &pi) != 0) {
    return false;
  }
  UniqueHandle process(pi.hProcess), thread(pi.hThread);
  const auto deadline = Clock::now() + limit;
  bool pipe_open = true;
  for (;;) {
    if (pipe_open) discard_available(read_end.get(), &pipe_open);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    // Anonymous pipes cannot be waited on: the pipe is drained every slice.
    if (wait_for_end(process.get(), std::min(left, std::chrono::milliseconds(20)))) {
      DWORD code = 1;
      return GetExitCodeProcess(process.get(), &code) && code == 0;
    }
  }
  terminate_process(process.get());
  wait_for_end(process.get(), std::chrono::milliseconds(5000));
  return false;
}

std::string boot_identity() { return {}; }

std::optional<fs::path> process_executable(long pid) {
  UniqueHandle process(open_process(pid, PROCESS_QUERY_LIMITED_INFORMATION));
  if (!process.valid()) return std::nullopt;
  std::wstring buffer(32768, L'\0');
  DWORD size = static_cast<DWORD>(buffer.size());
  if (!QueryFullProcessImageNameW(process.get(), 0, buffer.data(), &size)) return std::nullopt;
  buffer.resize(size);
  return fs::path(buffer);
}

}  // namespace kestrava::platform
