#include "cancel.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "terminal.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace kelo_tool {
namespace {

// The signal that asked for the stop, 0 while none did. Written by the
// handler (on Windows a thread of its own), read by the tool's thread: a
// lock-free atomic serves both.
std::atomic<int> cancelSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The operation a signal cancels (CancelWatch), and how many handlers are
// passing the request on to it right now: lock-free, for the handler.
struct Watched {
  void (*cancel)(void*);
  void* user;
};
std::atomic<const Watched*> watched{nullptr};
std::atomic<int> passing{0};
static_assert(std::atomic<const Watched*>::is_always_lock_free);

// From the handler, once the signal is recorded: the watched operation is
// asked to stop. CancelWatch does not let its operation go while a handler
// is here.
void PassOn() {
  passing.fetch_add(1);
  if (const Watched* operation = watched.load(); operation != nullptr) {
    operation->cancel(operation->user);
  }
  passing.fetch_sub(1);
}

#ifdef _WIN32
HANDLE runEnded = nullptr;  // set when the tool ends, for the closing console

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      cancelSignal = static_cast<int>(event) + 1;
      PassOn();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends when this returns: the operation gets the few
      // seconds Windows allows to clean up first.
      cancelSignal = static_cast<int>(event) + 1;
      PassOn();
      if (runEnded != nullptr) WaitForSingleObject(runEnded, 4000);
      return TRUE;
    default:
      return FALSE;
  }
}
#else
constexpr int kCancelSignals[] = {SIGINT, SIGTERM, SIGHUP};
// A signal the shell ignores (SIGINT of a background job, SIGHUP under
// nohup) stays ignored.
bool ignored[std::size(kCancelSignals)] = {};
bool installed = false;

void OnSignal(int signal) {
  cancelSignal = signal;
  PassOn();
}

void Install(bool restartReads) {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = restartReads ? SA_RESTART : 0;
  for (std::size_t k = 0; k < std::size(kCancelSignals); ++k) {
    if (!ignored[k]) sigaction(kCancelSignals[k], &action, nullptr);
  }
}
#endif

}  // namespace

void InstallCancelHandlers() {
#ifdef _WIN32
  if (runEnded == nullptr) {
    runEnded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atexit([] { SetEvent(runEnded); });
  }
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#else
  if (installed) return;
  for (std::size_t k = 0; k < std::size(kCancelSignals); ++k) {
    struct sigaction old {};
    sigaction(kCancelSignals[k], nullptr, &old);
    ignored[k] = old.sa_handler == SIG_IGN;
  }
  installed = true;
  Install(true);
#endif
}

bool CancelRequested() { return cancelSignal != 0; }

void KELO_API OnProgress() {
  if (cancelSignal != 0) zCancelOperation();
  int32_t files = 0, bytes = 0;
  zGetRunTimeInfo(&files, &bytes);
  const std::uint64_t done = RunBytes().Observe(bytes);
  if (Bar().Enabled()) Bar().Draw(static_cast<std::uint64_t>(files), done);
}

std::int32_t KELO_API OnHandleProgress(void*, std::uint64_t entriesDone, std::uint64_t bytesDone,
                                       std::uint64_t) {
  // A writer calls at the end of every entry: the bar is drawn five times
  // a second at most.
  static std::chrono::steady_clock::time_point lastDrawn{};
  if (Bar().Enabled()) {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastDrawn >= std::chrono::milliseconds(200)) {
      lastDrawn = now;
      Bar().Draw(entriesDone, bytesDone);
    }
  }
  return cancelSignal != 0 ? 1 : 0;
}

void EndCancelled() {
  Bar().Clear();
  std::fflush(stdout);
  std::fflush(stderr);
#ifdef _WIN32
  if (runEnded != nullptr) SetEvent(runEnded);
  ExitProcess(0xC000013AU);  // the status of a process ended by Ctrl-C
#else
  const int signal = cancelSignal != 0 ? cancelSignal.load() : SIGINT;
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  _exit(128 + signal);  // not reached: the signal ends the process
#endif
}

InterruptibleReads::InterruptibleReads() {
#ifndef _WIN32
  if (installed) Install(false);
#endif
}

InterruptibleReads::~InterruptibleReads() {
#ifndef _WIN32
  if (installed) Install(true);
#endif
}

struct CancelWatch::State : Watched {};

CancelWatch::CancelWatch(void (*cancel)(void*), void* user) : state_(new State{{cancel, user}}) {
  watched.store(state_);
  // A signal that came before the operation was watched.
  if (CancelRequested()) cancel(user);
}

CancelWatch::~CancelWatch() {
  watched.store(nullptr);
  // A handler that took the operation before is done with it before it goes.
  while (passing.load() != 0) std::this_thread::yield();
  delete state_;
}

}  // namespace kelo_tool
