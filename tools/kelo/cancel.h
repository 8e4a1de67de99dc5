// Cancelling a run: Ctrl-C, SIGTERM and SIGHUP (on Windows Ctrl-C,
// Ctrl-Break and the console's closing) stop the running operation cleanly.
//
// The handler records which signal came and, for an operation of the
// handle interface, calls its *_cancel function (see CancelWatch); nothing
// else of the library is touched from it. The progress function of the
// exports, which the library calls every 200 ms on the thread of the
// operation, passes the request on with zCancelOperation; the operation then ends as cancelled ("User
// break!"), a build deleting its temporary file and leaving the old archive
// as it was, an extraction leaving no partial file. The folder walk of
// `kelo add` looks at the request between files.
#pragma once

#include <cstdint>

#include "kelo.h"
#include "kelo_archive.h"

namespace kelo_tool {

// Installs the handlers for the rest of the run.
void InstallCancelHandlers();

// Whether a cancelling signal came.
bool CancelRequested();

// The progress function given to every operation: passes a pending
// cancellation on and draws the progress bar.
void KELO_API OnProgress();

// The same for the handle interface: asks the operation to stop (a result
// other than 0) once a cancelling signal came, and draws the bar.
std::int32_t KELO_API OnHandleProgress(void* user, std::uint64_t entriesDone,
                                       std::uint64_t bytesDone, std::uint64_t bytesTotal);

// While one lives, a cancelling signal calls `cancel` (from the handler,
// at once; or here, when the signal came before): for operations of the
// handle interface that run without a progress function, stopped by their
// *_cancel function, which may be called from any thread and from a signal
// handler (it only sets the operation's flag). No thread is started for it:
// a second thread would make every system call of the run and every
// allocation take their multi-threaded paths. One at a time.
class CancelWatch {
 public:
  CancelWatch(void (*cancel)(void*), void* user);
  ~CancelWatch();
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

 private:
  struct State;
  State* state_;
};

// Ends the run as the signal would have ended it, once the operation has
// cleaned up: on Linux by the signal itself (a shell sees 128 + its
// number, 130 for Ctrl-C), on Windows with the status of a Ctrl-C exit.
[[noreturn]] void EndCancelled();

// While one lives, a signal interrupts a read of the terminal instead of
// letting it go on (so that Ctrl-C ends a password prompt).
class InterruptibleReads {
 public:
  InterruptibleReads();
  ~InterruptibleReads();
  InterruptibleReads(const InterruptibleReads&) = delete;
  InterruptibleReads& operator=(const InterruptibleReads&) = delete;
};

}  // namespace kelo_tool
