#include "platform/child_process.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "platform/child_process_seam.h"
#include "platform/failure_words.h"
#include "platform/handles.h"
#include "platform/quote_argument.h"
#include "platform/run_stop.h"
#include "platform/system_facts.h"
#include "platform/text_encoding.h"

namespace vlm {
namespace {

constexpr DWORD kReadPiece = 4096;
constexpr std::size_t kWritePiece = 65536;
constexpr UINT kKillExitCode = 1;
// How long a given-up pipe thread may take to notice before its blocked call
// is cancelled again (it was between two calls when the first cancel came).
constexpr DWORD kCancelAgainMs = 25;

// One end of a pipe that a pipe thread works on; `bytes` is read only after
// the join.
struct PipeWork {
  UniqueHandle pipe;
  const std::string* input = nullptr;  // writer only
  std::string bytes;                   // readers only
  std::atomic<bool> given_up{false};   // the thread starts no further call
};

DWORD WINAPI WriteInput(void* context) {
  auto* work = static_cast<PipeWork*>(context);
  const std::size_t total = work->input != nullptr ? work->input->size() : 0;
  std::size_t offset = 0;
  while (offset < total && !work->given_up) {
    const DWORD piece = static_cast<DWORD>(std::min(total - offset, kWritePiece));
    DWORD written = 0;
    if (!WriteFile(work->pipe.get(), work->input->data() + offset, piece, &written, nullptr) ||
        written == 0) {
      break;  // the child's end is gone
    }
    offset += written;
  }
  work->pipe.reset();  // the child sees end-of-file
  return 0;
}

DWORD WINAPI ReadOutput(void* context) {
  auto* work = static_cast<PipeWork*>(context);
  char piece[kReadPiece];
  while (!work->given_up) {
    DWORD got = 0;
    if (!ReadFile(work->pipe.get(), piece, kReadPiece, &got, nullptr) || got == 0) break;
    // Keep reading past the cap and drop the rest, so the writer never blocks.
    if (work->bytes.size() < kChildOutputCap) work->bytes.append(piece, got);
  }
  work->pipe.reset();
  return 0;
}

void JoinThread(const UniqueHandle& thread) {
  if (thread) WaitForSingleObject(thread.get(), INFINITE);
}

// The three pipe threads of a call, each with its work; a thread that did
// not start is empty.
struct PipeThreads {
  UniqueHandle writer;
  UniqueHandle out;
  UniqueHandle err;
};

// Ends a pipe thread whose pipe a process outside any job still holds (the
// child's own end is gone): its blocked call is cancelled, and cancelled
// again should the thread have been between two calls, until it has ended.
void GiveUpPipeThread(const UniqueHandle& thread, PipeWork& work) {
  if (!thread) return;
  work.given_up = true;
  do {
    CancelSynchronousIo(thread.get());
  } while (WaitForSingleObject(thread.get(), kCancelAgainMs) == WAIT_TIMEOUT);
}

// After the child has ended or been killed: something it started may still
// hold inherited pipe ends (the input end included, which would keep the
// writer blocked). The pipes get `drain_time_ms`; then the whole job is
// killed, so the pipes break, or, without a job, the pipe threads are given
// up. Joins the threads: the call never waits on a pipe past the drain time.
void EndPipeThreads(const PipeThreads& threads, PipeWork& writer, PipeWork& out_reader,
                    PipeWork& err_reader, const UniqueHandle& job, DWORD drain_time_ms) {
  HANDLE running[3];
  DWORD count = 0;
  for (const UniqueHandle* thread : {&threads.writer, &threads.out, &threads.err}) {
    if (*thread) running[count++] = thread->get();
  }
  if (count != 0 && WaitForMultipleObjects(count, running, TRUE, drain_time_ms) != WAIT_OBJECT_0) {
    if (job) {
      TerminateJobObject(job.get(), kKillExitCode);
    } else {
      GiveUpPipeThread(threads.writer, writer);
      GiveUpPipeThread(threads.out, out_reader);
      GiveUpPipeThread(threads.err, err_reader);
    }
  }
  JoinThread(threads.writer);
  JoinThread(threads.out);
  JoinThread(threads.err);
}

bool HoldsNul(const std::wstring& text) { return text.find(L'\0') != std::wstring::npos; }

// A process-thread attribute list naming the only handles a child inherits;
// without it a child inherits every inheritable handle of the installer,
// including pipe ends that belong to other children. The handle values live
// here because the list refers to them until the child is created.
class InheritedHandleList {
 public:
  InheritedHandleList() = default;
  InheritedHandleList(const InheritedHandleList&) = delete;
  InheritedHandleList& operator=(const InheritedHandleList&) = delete;
  ~InheritedHandleList() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }

  bool Set(HANDLE a, HANDLE b, HANDLE c) {
    handles_[0] = a;
    handles_[1] = b;
    handles_[2] = c;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0) return false;
    storage_.assign(size, 0);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return false;
    list_ = list;
    return UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_,
                                     sizeof(handles_), nullptr, nullptr) != FALSE;
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  HANDLE handles_[3] = {};
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

HANDLE StartPipeThread(LPTHREAD_START_ROUTINE entry, void* context) {
  return CreateThread(nullptr, 0, entry, context, 0, nullptr);
}

HANDLE MakeChildJob() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits));
  }
  return job;
}

ChildProcessResult RunChildProcessWithSeam(const std::wstring& executable,
                                           const std::vector<std::wstring>& arguments,
                                           const std::optional<std::string>& input,
                                           std::uint32_t time_limit_ms, std::uint32_t drain_time_ms,
                                           const ChildProcessSeam& seam) {
  ChildProcessResult result;
  result.time_limit_ms = time_limit_ms;

  // The system reads each of these up to its first NUL: the rest of the
  // argument, and every argument after it, would silently vanish.
  bool holds_nul = HoldsNul(executable);
  for (const std::wstring& argument : arguments) holds_nul = holds_nul || HoldsNul(argument);
  if (holds_nul) {
    result.start_error = ERROR_INVALID_PARAMETER;
    return result;
  }

  // A stopped run starts nothing more.
  const HANDLE stop = ThreadStopEvent();
  if (stop != nullptr && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) {
    result.stopped = true;
    return result;
  }

  const std::wstring command_line = BuildWindowsCommandLine(executable, arguments);
  std::vector<wchar_t> command_buffer(command_line.begin(), command_line.end());
  command_buffer.push_back(L'\0');

  // Handles are declared in the order they are opened, so they close in reverse.
  PipeWork writer;
  PipeWork out_reader;
  PipeWork err_reader;
  writer.input = input ? &*input : nullptr;
  UniqueHandle child_stdin;
  UniqueHandle child_stdout;
  UniqueHandle child_stderr;
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  if (!CreatePipe(child_stdin.put(), writer.pipe.put(), &inheritable, 0) ||
      !CreatePipe(out_reader.pipe.put(), child_stdout.put(), &inheritable, 0) ||
      !CreatePipe(err_reader.pipe.put(), child_stderr.put(), &inheritable, 0) ||
      !SetHandleInformation(writer.pipe.get(), HANDLE_FLAG_INHERIT, 0) ||
      !SetHandleInformation(out_reader.pipe.get(), HANDLE_FLAG_INHERIT, 0) ||
      !SetHandleInformation(err_reader.pipe.get(), HANDLE_FLAG_INHERIT, 0)) {
    result.start_error = GetLastError();
    return result;
  }

  // Without a job the child still runs; only the clean-up of grandchildren
  // is lost (one that holds the pipes is left behind when the drain ends).
  UniqueHandle job(seam.make_job());

  InheritedHandleList inherited;
  const bool listed = inherited.Set(child_stdin.get(), child_stdout.get(), child_stderr.get());
  STARTUPINFOEXW startup = {};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = child_stdin.get();
  startup.StartupInfo.hStdOutput = child_stdout.get();
  startup.StartupInfo.hStdError = child_stderr.get();
  startup.lpAttributeList = inherited.get();
  PROCESS_INFORMATION info = {};
  // Suspended until it is in the job, so everything it starts is in the job too.
  const BOOL created =
      listed && CreateProcessW(executable.c_str(), command_buffer.data(), nullptr, nullptr, TRUE,
                               CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT,
                               nullptr, nullptr, &startup.StartupInfo, &info);
  const DWORD create_error = created ? ERROR_SUCCESS : GetLastError();
  UniqueHandle process(created ? info.hProcess : nullptr);
  UniqueHandle thread(created ? info.hThread : nullptr);
  child_stdin.reset();
  child_stdout.reset();
  child_stderr.reset();
  if (!process || !thread) {
    // Wine "starts" a Linux program without a process handle, and no error.
    result.start_error = created ? ERROR_INVALID_HANDLE : create_error;
    if (process) TerminateProcess(process.get(), kKillExitCode);
    return result;
  }

  result.started = true;
  if (job && !AssignProcessToJobObject(job.get(), process.get())) {
    result.start_error = GetLastError();
    TerminateProcess(process.get(), kKillExitCode);
    result.started = false;
    result.stderr_bytes = "AssignProcessToJobObject failed";
    return result;
  }
  // A program the run may not stop is let go, not killed, if the process is
  // ended meanwhile (run_stop.h); forgotten before its job closes, here on
  // every early return and explicitly at the end.
  const bool unstoppable = job && SetUnstoppableChildJob(job.get());
  const ScopeExit forget_job([unstoppable] {
    if (unstoppable) SetUnstoppableChildJob(nullptr);
  });
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    result.start_error = GetLastError();
    // A child that never runs would only be waited for until the time limit.
    if (job) TerminateJobObject(job.get(), kKillExitCode);
    TerminateProcess(process.get(), kKillExitCode);
    result.started = false;
    return result;
  }
  thread.reset();

  PipeThreads threads;
  threads.writer.reset(seam.start_thread(WriteInput, &writer));
  if (threads.writer) threads.out.reset(seam.start_thread(ReadOutput, &out_reader));
  if (threads.out) threads.err.reset(seam.start_thread(ReadOutput, &err_reader));
  if (!threads.err) {
    result.start_error = GetLastError();
    // Killing the child (and the job) breaks the pipes, so whatever thread did
    // start finishes and can be joined.
    if (job) TerminateJobObject(job.get(), kKillExitCode);
    TerminateProcess(process.get(), kKillExitCode);
    EndPipeThreads(threads, writer, out_reader, err_reader, job, 0);
    result.started = false;
    return result;
  }

  const HANDLE waits[] = {process.get(), stop};
  const DWORD waited = WaitForMultipleObjects(stop != nullptr ? 2 : 1, waits, FALSE, time_limit_ms);
  if (waited != WAIT_OBJECT_0) {
    result.timed_out = waited == WAIT_TIMEOUT;
    result.stopped = waited == WAIT_OBJECT_0 + 1;
    if (job) TerminateJobObject(job.get(), kKillExitCode);
    TerminateProcess(process.get(), kKillExitCode);
  } else {
    DWORD exit_code = kKillExitCode;
    if (GetExitCodeProcess(process.get(), &exit_code)) result.exit_code = exit_code;
  }
  // A stopped run waits for no output.
  EndPipeThreads(threads, writer, out_reader, err_reader, job, result.stopped ? 0 : drain_time_ms);
  result.stdout_bytes = std::move(out_reader.bytes);
  result.stderr_bytes = std::move(err_reader.bytes);
  // Closing the job kills whatever is still in it.
  if (unstoppable) SetUnstoppableChildJob(nullptr);
  process.reset();
  job.reset();
  return result;
}

ChildProcessResult RunChildProcess(const std::wstring& executable,
                                   const std::vector<std::wstring>& arguments,
                                   const std::optional<std::string>& input,
                                   std::uint32_t time_limit_ms, std::uint32_t drain_time_ms) {
  return RunChildProcessWithSeam(executable, arguments, input, time_limit_ms, drain_time_ms,
                                 ChildProcessSeam());
}

std::wstring ChildFailureText(const ChildProcessResult& run, std::wstring_view exit_words) {
  return ChildFailureWords(run, exit_words, Utf8ToWide(run.stderr_bytes + run.stdout_bytes),
                           SystemErrorMessage(run.start_error));
}

}  // namespace vlm
