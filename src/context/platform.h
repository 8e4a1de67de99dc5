// The file, time and system services the library runs on, in its own words.
//
// Two backends implement this header, chosen at link time: platform_win32.cpp
// for the DLL (the Windows calls themselves, ANSI paths) and platform_posix.cpp
// for Linux. Both give the same observable results:
//   - paths are 8-bit strings; both '\' and '/' separate folders; the calls
//     an extraction makes take a PathText that says how to read them;
//   - attributes are the DOS bits: 16 folder, 32 archive (every regular file),
//     1 read-only;
//   - file times cross this layer as DOS date and time in local time;
//   - handles are opaque; kNoFile marks a failed open or a closed slot.
//
// Called by: the catalogue, extraction and the archive writer. Calls: the OS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelo {

using FileHandle = std::intptr_t;
inline constexpr FileHandle kNoFile = -1;

// Attribute bits as the DOS/Windows file system reports them.
inline constexpr std::uint32_t kAttrReadOnly = 1;
inline constexpr std::uint32_t kAttrFolder = 16;
inline constexpr std::uint32_t kAttrArchive = 32;
inline constexpr std::uint32_t kAttrAll = 0x3F;  // every bit a search mask can hold
inline constexpr std::uint32_t kNoAttributes = 0xFFFFFFFF;  // the path does not exist

enum class CreateMode {
  kNew,     // fail when the name exists
  kAlways,  // replace (truncate) any file of that name
};

// Why OsCreateOutput gave no file, when the caller asks.
enum class CreateFailure {
  kNone,
  // The system does not take the name: too long for the file system
  // (ENAMETOOLONG on POSIX; on Windows a path past the length limit, or a
  // name the file system calls invalid).
  kNameRefused,
  kOther,
};

enum class SeekFrom { kStart, kCurrent, kEnd };

// How the bytes of a path are read by the calls that take one.
enum class PathText : std::uint8_t {
  // The system's own: bytes as they are on POSIX; on Windows the code page
  // of the ANSI file calls.
  kNative,
  // UTF-8. Windows creates and finds the name through its wide calls,
  // whatever its ANSI code page; POSIX takes the bytes as they are.
  kUtf8,
};
// On Windows, a path of either kind that is too long for the classic calls
// (from 248 characters on, the limit of a folder) is taken in its "\\?\"
// form, made from the full path, so that deep trees can be reached.

// The path in UTF-8, as the kUtf8 calls take it: on Windows converted from
// the ANSI code page; on POSIX as it is.
std::string OsNativeToUtf8(const std::string& path);
// Whether OsNativeToUtf8 keeps every path as it is (POSIX), so that callers
// that need a name in UTF-8 may take the native one without a copy.
#ifdef _WIN32
inline constexpr bool kNativeNamesAreUtf8 = false;
#else
inline constexpr bool kNativeNamesAreUtf8 = true;
#endif

// Whether the system takes a whole path this long: on POSIX fewer than
// PATH_MAX bytes; on Windows its full "\\?\" form within 32 766 UTF-16
// units (the system's limit is 32 767 with the terminating zero; some
// implementations of its calls keep path lengths in 16 bits of bytes and
// would wrap past it). Every call that takes a path refuses a longer one
// as a name the system does not take; callers ask first so as to make no
// folder for a file that cannot be created.
bool OsPathFits(const std::string& path, PathText text = PathText::kNative);

// Existing regular files only, read access, shared for reading (and for
// deleting or renaming, see OsReplace), sequential-scan hint. Folders are refused, as they are on Windows, and so
// are devices, FIFOs and sockets (opened without waiting for a writer, so
// that a FIFO never blocks the call).
FileHandle OsOpenForReading(const std::string& path, PathText text = PathText::kNative);
// Write access only, not shared. kNew never follows a link: any existing
// name, a symbolic link (or reparse point) included, makes it fail. `why`,
// when given, tells why no file was created.
FileHandle OsCreateOutput(const std::string& path, CreateMode mode,
                          CreateFailure* why = nullptr, PathText text = PathText::kNative);
// The temporary archive of a build: read and write, shared for reading,
// created exclusively (fails when the name is taken, never follows a link).
FileHandle OsCreateTempArchive(const std::string& path);
// The temporary archive of a build that replaces `target`, created beside
// it (in the folder of its last component, so that putting it in the
// target's place is one rename on one file system) under the name "ke" +
// 16 hexadecimal digits + ".tmp", the digits drawn from the system's
// generator, so that no one can take the name in advance. Read and write,
// shared for reading, created exclusively with the owner's permissions
// only; a name that anything holds (a file, a folder, a link, dangling or
// not) is passed over for the next. `tempPath` receives the name. kNoFile
// when the folder cannot take a new file (missing, not writable, full):
// OsLastErrorText tells why.
FileHandle OsCreateTempBeside(const std::string& target, std::string& tempPath,
                              PathText text = PathText::kNative);
// Tests choose the numbers of temporary names: while a source is set,
// OsCreateTempBeside takes its values instead of the system's (null
// restores the generator).
void OsSetTempNameSourceForTests(std::uint64_t (*source)());
// Attribute access only: a handle whose last-write time can be read. Folders
// open as well.
FileHandle OsOpenForAttributes(const std::string& path, PathText text = PathText::kNative);

// Bytes read, 0 at the end of the file, -1 on failure.
std::int32_t OsRead(FileHandle file, void* buffer, std::int32_t count);
// Up to `count` bytes from file offset `offset`, whatever the file position
// (which it may leave anywhere): all of them unless the file ends first, 0
// at or past its end, -1 on failure or for an offset of 2^63 or more. Any
// number of these reads may share one handle.
std::int32_t OsReadAt(FileHandle file, std::uint64_t offset, void* buffer, std::int32_t count);
// Bytes written, -1 on failure; fewer than asked means the write failed.
std::int32_t OsWrite(FileHandle file, const void* buffer, std::int32_t count);
// The new position from the start, or -1 on failure (a position before the
// start of the file). Positions past the end are allowed. 64-bit both ways:
// archives and entries of 4 GiB and more are reached.
std::int64_t OsSeek(FileHandle file, std::int64_t distance, SeekFrom origin);
// The file's size, all of it; 0xFFFFFFFFFFFFFFFF when it cannot be read.
std::uint64_t OsFileSize(FileHandle file);
bool OsClose(FileHandle file);

bool OsDelete(const std::string& path, PathText text = PathText::kNative);
// Fails when `to` exists; works across file systems (copy, then delete).
bool OsMove(const std::string& from, const std::string& to);
// Puts the file `from` in the place of `to` in one step: at no moment is
// there no file under `to`. An existing file or link named `to` is replaced
// itself, a link never followed; a folder, or a file that is read-only, is
// not replaced. The file takes the permissions of the one it replaces (or
// those a new file gets). Across file systems it is copied next to `to`
// first and then renamed over it. `from` is gone on success. A file that is
// open for reading elsewhere is replaced too (a reader goes on reading the
// old bytes); on Windows, which does not replace an open file, it is
// renamed aside first and deleted once its readers close it.
// With `keepPermissions` the file keeps the permissions it has (an
// extraction that restores an entry's own mode has given it them).
bool OsReplace(const std::string& from, const std::string& to,
               PathText text = PathText::kNative, bool keepPermissions = false);

// kNoAttributes when the path does not exist.
std::uint32_t OsGetAttributes(const std::string& path, PathText text = PathText::kNative);
// The same for the name itself: a symbolic link (or reparse point) at the
// last component is not followed. On POSIX a link is a file (kAttrArchive)
// whatever it points at; Windows reports the link's own attributes, so a
// link to a folder is a folder there.
std::uint32_t OsGetNameAttributes(const std::string& path,
                                  PathText text = PathText::kNative);
// Only the read-only bit has an effect on POSIX; the archive bit is ignored.
bool OsSetAttributes(const std::string& path, std::uint32_t attributes,
                     PathText text = PathText::kNative);
// Creates one folder; fails when it exists or its parent does not.
bool OsCreateFolder(const std::string& path, PathText text = PathText::kNative);

// Last-write time as a local DOS date and time (layout of the ZIP records).
// Times before 1980 give 1980-01-01 00:00:00 and times after 2107 give
// 2107-12-31 23:59:58, the ends of what the fields hold.
bool OsGetFileTime(FileHandle file, std::uint16_t& dosDate, std::uint16_t& dosTime);
// What the writer records of an open file or folder: its size, its
// last-write time (seconds since 1970-01-01 00:00 UTC, and as a local DOS
// date and time, clamped as above), and on POSIX its mode (st_mode: type
// and permission bits; 0 on Windows, whose builds record DOS attributes).
struct TFileStatus {
  std::uint64_t Size = 0;
  std::int64_t ModTime = 0;
  std::uint16_t DosDate = 0;
  std::uint16_t DosTime = 0;
  std::uint32_t UnixMode = 0;
};
bool OsGetFileStatus(FileHandle file, TFileStatus& status);
// A time in seconds since 1970-01-01 00:00 UTC as a local DOS date and time,
// clamped as above.
void OsDosDateTimeOf(std::int64_t unixTime, std::uint16_t& dosDate, std::uint16_t& dosTime);
// Now, in seconds since 1970-01-01 00:00 UTC.
std::int64_t OsUnixTimeNow();
// Cuts or extends the file to `size` bytes; the position is left at its end.
bool OsSetFileSize(FileHandle file, std::uint64_t size);
bool OsSetFileTime(FileHandle file, std::uint16_t dosDate, std::uint16_t dosTime);

// Unix metadata of extracted entries, which POSIX builds restore and
// Windows builds leave to the DOS attributes and times (there the calls
// below change nothing and succeed).
#ifdef _WIN32
inline constexpr bool kRestoresUnixMetadata = false;
#else
inline constexpr bool kRestoresUnixMetadata = true;
#endif
// The process's file-creation mask (umask), read without changing it.
std::uint32_t OsCreationMask();
// Gives the open file the permission bits `permissions` (at most 0777: no
// set-user-ID, set-group-ID or sticky bit ever).
bool OsSetPermissions(FileHandle file, std::uint32_t permissions);
// Sets the last-write time to `seconds` since 1970-01-01 00:00 UTC.
bool OsSetFileTimeUtc(FileHandle file, std::int64_t seconds);
// The same for a folder, named by its path: its last-write time (when
// `setTime`) and its permission bits (when `setPermissions`). A symbolic
// link at the last component is not followed: nothing outside is changed.
bool OsStampFolder(const std::string& path, PathText text, bool setTime, std::int64_t seconds,
                   bool setPermissions, std::uint32_t permissions);

// Whether anything matches `pattern` (wildcards '*' and '?' in its last
// component). Regular files always count; folders only when `mask` holds
// kAttrFolder. On a match, the first match's last-write time as a local DOS
// date and time; a folder pattern such as "dir\*.*" first matches the folder
// itself, as Windows lists "." first.
bool OsFindFirst(const std::string& pattern, std::uint32_t mask, std::uint16_t& dosDate,
                 std::uint16_t& dosTime);

// The temporary folder, ending with a separator.
std::string OsTempFolder();

// Where `path` leads when its last component is a symbolic link: the chain
// of links followed to the first name that is not one, a relative target
// taken from the folder of the link that holds it. Any other path (one that
// does not exist included) gives itself, and so does the end of a chain
// that leads to nothing: that name is where a new file goes. False, with
// the reason in OsLastErrorText, when the chain loops or a link cannot be
// read. Windows resolves a link (reparse point) through the file it opens.
bool OsFollowLinks(const std::string& path, std::string& target,
                   PathText text = PathText::kNative);

// The operating system's reason for the failure of the last call of this
// layer on the calling thread, in its own words (strerror on POSIX,
// FormatMessage on Windows, without a closing period or line break), such
// as "No such file or directory"; empty when that call set no reason. Read
// right after the failing call: any later call may change it.
std::string OsLastErrorText();
// Sets the reason OsLastErrorText gives to one the library found itself.
enum class OsFailure { kAccessDenied, kIsAFolder, kNotARegularFile };
void OsSetLastError(OsFailure failure);
// Milliseconds since an arbitrary start, wrapping at 2^32.
std::uint32_t OsTickCount();
// Tests pin the clock: while a source is set, OsTickCount returns its
// values instead of the system's (null restores the system clock).
void OsSetTickSourceForTests(std::uint32_t (*source)());
// `count` bytes from the operating system's generator, each uniform in 0..range-1.
void OsRandomBytes(std::uint8_t* out, std::int32_t count, std::uint32_t range);

// What each backend provides for the parts both share (platform_common.cpp):
// the system's millisecond tick, and bytes from the system's generator
// (aborting when there is none: a fake source is never used).
std::uint32_t OsSystemTickCount();
void OsSystemRandom(std::uint8_t* out, std::size_t count);

// Runs body(context) under a fault guard. Returns true when the body ran to
// its end, false when a processor or system fault of the calling thread
// ended it: SIGSEGV, SIGBUS, SIGFPE or SIGILL on POSIX, any structured
// exception that is not informational on Windows (the way Windows hosts
// raise their exceptions). Guards nest; C++ exceptions pass through
// untouched. Whatever the body had under way is abandoned.
//
// The guard belongs to the calling thread and to the time of the call: a
// fault of another thread, or one outside every guarded call, goes to the
// handler the host had installed, as if the library were not loaded. On
// Windows the guard is a frame of the call, offered only what the host's
// own handlers (vectored ones, and frames inside the body) pass on; on
// POSIX, where signal actions are process-wide, the guard's handler comes
// first and passes on everything that is not its call's.
//
// A body that is left by a jump the guard did not make (a host's longjmp
// out of its callback) leaves its call behind, and the guard then takes no
// fault for it: a fault whose stack pointer lies above the call's frame, or
// whose frame the thread has since written over, goes to the host's
// handler. The next guarded operation or call that finds the call gone
// (see OsInGuardedCall) forgets it with everything it had open.
bool OsRunGuarded(void (*body)(void*), void* context);

// A guarded operation of the calling thread (an extraction, a build), inside
// which OsRunGuarded costs no system call. On POSIX the fault handlers are
// installed when the first thread's outermost operation begins and the
// host's actions are put back when the last one ends; the thread's
// alternate signal stack (the guard's own, when the thread has none) is
// restored at the end too. Outside an operation OsRunGuarded opens one for
// itself. Windows needs nothing set up. Operations nest; every begin needs
// its end on the same thread.
void OsBeginGuardedOperation();
void OsEndGuardedOperation();
// Forgets the calling thread's open operations and guarded calls, as after
// their ends: for a caller that knows they were left by a jump out of the
// host's callback. An operation that a later one opens above (at a higher
// stack address than) its own opening frame is forgotten this way by itself.
void OsForgetGuardedCalls();

// Whether the calling code runs inside a guarded call of this thread that
// is still in progress: a call of the library from inside the host's
// callback. False once that call's frame was written over, or lies below
// the calling code on the stack both are on (the call was left by a jump);
// on Windows also once a jump unwound the thread's exception chain past it,
// as the C runtime's longjmp does. From another stack (a fiber of the
// host's) the call counts as in progress.
bool OsInGuardedCall();

// A guarded operation for the life of a scope.
struct GuardedOperation {
  GuardedOperation() { OsBeginGuardedOperation(); }
  ~GuardedOperation() { OsEndGuardedOperation(); }
  GuardedOperation(const GuardedOperation&) = delete;
  GuardedOperation& operator=(const GuardedOperation&) = delete;
};

}  // namespace kelo
