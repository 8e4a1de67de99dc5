// The platform services on Windows: the Windows calls themselves, with ANSI
// (8-bit) paths. Both separators work natively; times go through
// FileTimeToLocalFileTime / LocalFileTimeToFileTime and the DOS conversions
// of the system, so they are local times with the bias in force now.
#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>

#include "context/platform.h"

namespace kelo {
namespace {

HANDLE Handle(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

FileHandle FromHandle(HANDLE handle) {
  return handle == INVALID_HANDLE_VALUE ? kNoFile : reinterpret_cast<FileHandle>(handle);
}

FileHandle Open(const std::string& path, DWORD access, DWORD sharing, DWORD creation,
                DWORD flags) {
  return FromHandle(
      CreateFileA(path.c_str(), access, sharing, nullptr, creation, flags, nullptr));
}

bool ToDosDateTime(const FILETIME& utc, std::uint16_t& dosDate, std::uint16_t& dosTime) {
  FILETIME local;
  WORD date = 0, time = 0;
  if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToDosDateTime(&local, &date, &time)) {
    return false;
  }
  dosDate = date;
  dosTime = time;
  return true;
}

}  // namespace

FileHandle OsOpenForReading(const std::string& path) {
  return Open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN);
}

FileHandle OsCreateOutput(const std::string& path, CreateMode mode, CreateFailure* why) {
  // CREATE_NEW fails on any existing name, a reparse point included; the
  // flag makes sure none is ever followed.
  const bool createNew = mode == CreateMode::kNew;
  const FileHandle file =
      Open(path, GENERIC_WRITE, 0, createNew ? CREATE_NEW : CREATE_ALWAYS,
           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN |
               (createNew ? FILE_FLAG_OPEN_REPARSE_POINT : 0));
  if (why != nullptr) {
    const DWORD error = file == kNoFile ? GetLastError() : ERROR_SUCCESS;
    *why = file != kNoFile ? CreateFailure::kNone
           : error == ERROR_FILENAME_EXCED_RANGE || error == ERROR_INVALID_NAME
               ? CreateFailure::kNameRefused
               : CreateFailure::kOther;
  }
  return file;
}

FileHandle OsCreateTempArchive(const std::string& path) {
  return Open(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW,
              FILE_ATTRIBUTE_NORMAL);
}

FileHandle OsOpenForAttributes(const std::string& path) {
  // Backup semantics let a folder be opened as well, as on POSIX.
  return Open(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ, OPEN_EXISTING,
              FILE_FLAG_BACKUP_SEMANTICS);
}

std::int32_t OsRead(FileHandle file, void* buffer, std::int32_t count) {
  DWORD done = 0;
  if (count < 0 || !ReadFile(Handle(file), buffer, static_cast<DWORD>(count), &done, nullptr)) {
    return -1;
  }
  return static_cast<std::int32_t>(done);
}

std::int32_t OsWrite(FileHandle file, const void* buffer, std::int32_t count) {
  DWORD done = 0;
  if (count < 0 || !WriteFile(Handle(file), buffer, static_cast<DWORD>(count), &done, nullptr)) {
    return -1;
  }
  return static_cast<std::int32_t>(done);
}

std::int64_t OsSeek(FileHandle file, std::int64_t distance, SeekFrom origin) {
  const DWORD method = origin == SeekFrom::kStart     ? FILE_BEGIN
                       : origin == SeekFrom::kCurrent ? FILE_CURRENT
                                                      : FILE_END;
  LARGE_INTEGER move, position;
  move.QuadPart = distance;
  if (!SetFilePointerEx(Handle(file), move, &position, method)) return -1;
  return position.QuadPart;
}

std::uint64_t OsFileSize(FileHandle file) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(Handle(file), &size)) return ~std::uint64_t{0};
  return static_cast<std::uint64_t>(size.QuadPart);
}

bool OsClose(FileHandle file) { return file != kNoFile && CloseHandle(Handle(file)) != 0; }

bool OsDelete(const std::string& path) { return DeleteFileA(path.c_str()) != 0; }

bool OsMove(const std::string& from, const std::string& to) {
  return MoveFileA(from.c_str(), to.c_str()) != 0;
}

bool OsReplace(const std::string& from, const std::string& to) {
  // Windows refuses to replace a read-only file; not every implementation
  // of these calls does, so the rule is made here.
  const DWORD existing = GetFileAttributesA(to.c_str());
  if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_READONLY) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED) !=
         0;
}

std::uint32_t OsGetAttributes(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes == INVALID_FILE_ATTRIBUTES ? kNoAttributes : attributes;
}

// GetFileAttributesA does not follow a reparse point at the last component.
std::uint32_t OsGetNameAttributes(const std::string& path) { return OsGetAttributes(path); }

bool OsSetAttributes(const std::string& path, std::uint32_t attributes) {
  return SetFileAttributesA(path.c_str(), attributes) != 0;
}

bool OsCreateFolder(const std::string& path) {
  return CreateDirectoryA(path.c_str(), nullptr) != 0;
}

bool OsGetFileTime(FileHandle file, std::uint16_t& dosDate, std::uint16_t& dosTime) {
  FILETIME written;
  return GetFileTime(Handle(file), nullptr, nullptr, &written) &&
         ToDosDateTime(written, dosDate, dosTime);
}

bool OsSetFileTime(FileHandle file, std::uint16_t dosDate, std::uint16_t dosTime) {
  FILETIME local, utc;
  return DosDateTimeToFileTime(dosDate, dosTime, &local) &&
         LocalFileTimeToFileTime(&local, &utc) &&
         SetFileTime(Handle(file), nullptr, nullptr, &utc);  // creation and access stay
}

bool OsFindFirst(const std::string& pattern, std::uint32_t mask, std::uint16_t& dosDate,
                 std::uint16_t& dosTime) {
  WIN32_FIND_DATAA found;
  const HANDLE search = FindFirstFileA(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  // Regular files always count; folders only when the mask asks for them.
  bool matched = false;
  do {
    const bool isFolder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    matched = !isFolder || (mask & kAttrFolder) != 0;
  } while (!matched && FindNextFileA(search, &found));
  FindClose(search);
  if (matched && !ToDosDateTime(found.ftLastWriteTime, dosDate, dosTime)) dosDate = dosTime = 0;
  return matched;
}

std::string OsTempFolder() {
  char folder[MAX_PATH + 1];
  const DWORD length = GetTempPathA(sizeof folder, folder);
  if (length == 0 || length > sizeof folder) return ".\\";
  return std::string(folder, length);
}

std::uint32_t OsSystemTickCount() { return GetTickCount(); }

void OsSystemRandom(std::uint8_t* out, std::size_t count) {
  if (BCryptGenRandom(nullptr, out, static_cast<ULONG>(count), BCRYPT_USE_SYSTEM_PREFERRED_RNG) !=
      0) {
    std::abort();  // no source of randomness at all: never fake one
  }
}

namespace {

// ---- The fault guard --------------------------------------------------------
//
// The guard is a frame-based handler: a record on the SEH chain of the
// thread that runs the guarded call, pushed when the call begins and taken
// off when it ends. The system offers an exception to it only on that
// thread, only during the call, and only after the host's vectored handlers
// and the frames of the call itself (the host's own __try or catch inside
// its callback) have passed it on: what the host handles stays the host's.
// Nothing process-wide is installed, so an operation has nothing to set up
// either. (32-bit code only: 64-bit Windows unwinds by tables and has no
// such chain.)
#ifdef _WIN64
#error "the fault guard is written for the SEH chain of 32-bit Windows"
#endif

// A guarded call in progress. The SEH record comes first: the system hands
// its address to the handler, which finds the rest of the call there.
struct GuardFrame {
  EXCEPTION_REGISTRATION_RECORD record;
  void* jump[5];
};

// The head of the thread's SEH chain: the first word of its thread
// information block, at fs:0.
EXCEPTION_REGISTRATION_RECORD* SehChainHead() {
  EXCEPTION_REGISTRATION_RECORD* head;
  __asm__ volatile("movl %%fs:0, %0" : "=r"(head));
  return head;
}

void SetSehChainHead(EXCEPTION_REGISTRATION_RECORD* head) {
  __asm__ volatile("movl %0, %%fs:0" : : "r"(head) : "memory");
}

[[noreturn]] void __cdecl JumpOutOfFault(GuardFrame* frame) { __builtin_longjmp(frame->jump, 1); }

// Instead of jumping from inside the system's exception dispatch, the
// faulting thread is resumed in JumpOutOfFault, below the faulting frame,
// which then leaves for the guard.
EXCEPTION_DISPOSITION NTAPI OnException(EXCEPTION_RECORD* exception, void* establisher,
                                        CONTEXT* resume, void* /*dispatcher*/) {
  if ((exception->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0) {
    return ExceptionContinueSearch;  // an unwind passing through: nothing to do here
  }
  const DWORD code = exception->ExceptionCode;
  // Informational codes (debug output, thread names) and debugger traps
  // are not failures.
  if ((code >> 30) == 1 || code == EXCEPTION_BREAKPOINT || code == EXCEPTION_SINGLE_STEP) {
    return ExceptionContinueSearch;
  }
  // A call of JumpOutOfFault(frame) set up on the faulting stack, well
  // below what the faulting code was using: the argument on a 16-byte
  // boundary, as a call leaves it, under a return address never used.
  const DWORD aligned = (resume->Esp - 256) & ~static_cast<DWORD>(15);
  auto* stack = reinterpret_cast<DWORD*>(aligned - 16 - 4);
  stack[1] = reinterpret_cast<DWORD>(establisher);
  stack[0] = 0;
  resume->Esp = reinterpret_cast<DWORD>(stack);
  resume->Eip = reinterpret_cast<DWORD>(&JumpOutOfFault);
  return ExceptionContinueExecution;
}

}  // namespace

// The guard installs nothing that outlives its call (see above).
void OsBeginGuardedOperation() {}
void OsEndGuardedOperation() {}

bool OsRunGuarded(void (*body)(void*), void* context) {
  GuardFrame frame;
  frame.record.Next = SehChainHead();
  frame.record.Handler = OnException;
  SetSehChainHead(&frame.record);
  volatile bool completed = false;
  if (__builtin_setjmp(frame.jump) == 0) {
    body(context);
    completed = true;
  }
  // After a fault, records of the host's frames that the jump abandoned go
  // with this one.
  SetSehChainHead(frame.record.Next);
  return completed;
}

}  // namespace kelo
