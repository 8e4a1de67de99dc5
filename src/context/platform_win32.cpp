// The platform services on Windows: the Windows calls themselves, with ANSI
// (8-bit) paths, and the wide calls for UTF-8 paths and for paths too long
// for the classic limit. Both separators work natively; times go through
// FileTimeToLocalFileTime / LocalFileTimeToFileTime and the DOS conversions
// of the system, so they are local times with the bias in force now.
#include <windows.h>
#include <bcrypt.h>
#include <winternl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "context/platform.h"

namespace kelo {
namespace {

HANDLE Handle(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

FileHandle FromHandle(HANDLE handle) {
  return handle == INVALID_HANDLE_VALUE ? kNoFile : reinterpret_cast<FileHandle>(handle);
}

// ---- Paths ------------------------------------------------------------------
//
// A path goes to the ANSI call as it is unless it is UTF-8 or too long for
// the classic calls; then it goes to the wide call, converted from its own
// code page, and a long one in the "\\?\" form of its full path (which
// takes neither '/' nor "." and ".." parts, so the system resolves those
// first). Short paths are resolved by the system as before.

// From this length on a folder cannot be created through the classic calls
// (room is kept for an 8.3 file name inside it); files end at MAX_PATH.
constexpr std::size_t kClassicPathLimit = MAX_PATH - 12;

// The code page the ANSI file calls read their paths in.
UINT AnsiFileCodePage() { return AreFileApisANSI() ? CP_ACP : CP_OEMCP; }

// `text` of code page `codePage` in UTF-16; false when it is not valid there.
bool ToWide(const std::string& text, UINT codePage, std::wstring& wide) {
  wide.clear();
  if (text.empty()) return true;
  const DWORD strict = codePage == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0;
  const int length = static_cast<int>(text.size());
  const int units = MultiByteToWideChar(codePage, strict, text.data(), length, nullptr, 0);
  if (units <= 0) return false;
  wide.resize(static_cast<std::size_t>(units));
  return MultiByteToWideChar(codePage, strict, text.data(), length, wide.data(), units) == units;
}

// The "\\?\" form of the full path of `path` (a UNC path becomes
// "\\?\UNC\server\share..."); a path already in a device form stays.
bool ToLongForm(std::wstring& path) {
  if (path.rfind(L"\\\\?\\", 0) == 0 || path.rfind(L"\\\\.\\", 0) == 0) return true;
  const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return false;
  std::wstring full(needed, L'\0');
  const DWORD length = GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return false;
  full.resize(length);
  path = full.rfind(L"\\\\", 0) == 0 ? L"\\\\?\\UNC\\" + full.substr(2) : L"\\\\?\\" + full;
  return true;
}

// Whether `path` goes to the wide calls. A wide path has no more units
// than its bytes: a short one stays short.
bool UsesWide(const std::string& path, PathText text) {
  return text == PathText::kUtf8 || path.size() >= kClassicPathLimit;
}

// The longest name of one file or folder that the file systems of Windows
// hold (NTFS, FAT32, exFAT), in UTF-16 units.
constexpr std::size_t kComponentLimit = 255;
// The longest whole path, in its "\\?\" form: 32 767 units with the
// terminating zero. Past it the system refuses the path; an implementation
// of its calls that keeps lengths in 16 bits of bytes would wrap and name
// another file, a prefix of the path, instead.
constexpr std::size_t kLongPathLimit = 32766;

// The wide form of `path`, long paths in their long form. False, with the
// reason as the last error, when it cannot be converted (an invalid name)
// or one of its components is longer than any file system takes: refused
// here, since the long form leaves such a name to the file system, whose
// answer varies.
bool WidePath(const std::string& path, PathText text, std::wstring& wide) {
  if (!ToWide(path, text == PathText::kUtf8 ? CP_UTF8 : AnsiFileCodePage(), wide)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  std::size_t run = 0;
  for (const wchar_t c : wide) {
    run = c == L'\\' || c == L'/' ? 0 : run + 1;
    if (run > kComponentLimit) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return false;
    }
  }
  if (wide.size() < kClassicPathLimit) return true;
  if (!ToLongForm(wide)) return false;
  if (wide.size() > kLongPathLimit) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  return true;
}

// Calls `ansi(path)` or `wide(widePath)`, as UsesWide decides; `refused`
// when the path has no wide form.
template <typename Result, typename Ansi, typename Wide>
Result WithPath(const std::string& path, PathText text, Result refused, Ansi ansi, Wide wide) {
  if (!UsesWide(path, text)) return ansi(path.c_str());
  std::wstring widePath;
  if (!WidePath(path, text, widePath)) return refused;
  return wide(widePath.c_str());
}

FileHandle Open(const std::string& path, DWORD access, DWORD sharing, DWORD creation,
                DWORD flags, PathText text = PathText::kNative) {
  return WithPath(
      path, text, kNoFile,
      [&](const char* ansi) {
        return FromHandle(
            CreateFileA(ansi, access, sharing, nullptr, creation, flags, nullptr));
      },
      [&](const wchar_t* wide) {
        return FromHandle(
            CreateFileW(wide, access, sharing, nullptr, creation, flags, nullptr));
      });
}

DWORD AttributesOf(const std::string& path, PathText text) {
  return WithPath(path, text, INVALID_FILE_ATTRIBUTES, GetFileAttributesA, GetFileAttributesW);
}

// The first and the last moment a DOS date and time hold: 1980-01-01
// 00:00:00 and 2107-12-31 23:59:58.
constexpr WORD kFirstDosDate = (0 << 9) | (1 << 5) | 1;
constexpr WORD kFirstDosTime = 0;
constexpr WORD kLastDosDate = (127 << 9) | (12 << 5) | 31;
constexpr WORD kLastDosTime = (23 << 11) | (59 << 5) | (58 / 2);

std::uint64_t Ticks(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// A time outside those years is brought to the nearer end; false only when
// the time cannot be read as a local time at all.
// The years are those of the local time (not every implementation of
// FileTimeToDosDateTime refuses the ones it cannot hold).
bool ToDosDateTime(const FILETIME& utc, std::uint16_t& dosDate, std::uint16_t& dosTime) {
  FILETIME local;
  SYSTEMTIME parts;
  if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &parts)) {
    return false;
  }
  WORD date = 0, time = 0;
  if (parts.wYear < 1980) {
    date = kFirstDosDate;
    time = kFirstDosTime;
  } else if (parts.wYear > 2107) {
    date = kLastDosDate;
    time = kLastDosTime;
  } else if (!FileTimeToDosDateTime(&local, &date, &time)) {
    return false;
  }
  dosDate = date;
  dosTime = time;
  return true;
}

// FILETIME counts 100 ns from 1601-01-01 UTC; Unix time seconds from 1970.
constexpr std::int64_t kUnixEpochTicks = 116444736000000000;
constexpr std::int64_t kTicksPerSecond = 10000000;

std::int64_t UnixTimeOf(const FILETIME& time) {
  const std::int64_t since = static_cast<std::int64_t>(Ticks(time)) - kUnixEpochTicks;
  // Rounded down, so that a time before 1970 gives the second it lies in.
  return since >= 0 ? since / kTicksPerSecond : -((-since + kTicksPerSecond - 1) / kTicksPerSecond);
}

}  // namespace

bool OsPathFits(const std::string& path, PathText text) {
  if (!UsesWide(path, text)) return true;
  std::wstring wide;
  if (!ToWide(path, text == PathText::kUtf8 ? CP_UTF8 : AnsiFileCodePage(), wide)) return true;
  // A path too long for the classic calls takes its long form, as every
  // call of this backend gives it.
  return wide.size() < kClassicPathLimit ||
         (ToLongForm(wide) && wide.size() <= kLongPathLimit);
}

FileHandle OsOpenForReading(const std::string& path, PathText text, TFileStatus* status) {
  // Shared for deleting too: a writer may put a new archive in the place of
  // one that is open here (see OsReplace); this handle goes on reading the
  // old one.
  const FileHandle file = Open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                               OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, text);
  // Only files on a disk: not a pipe, a console or a device.
  if (file != kNoFile && GetFileType(Handle(file)) != FILE_TYPE_DISK) {
    CloseHandle(Handle(file));
    SetLastError(ERROR_INVALID_FUNCTION);
    return kNoFile;
  }
  if (file != kNoFile && status != nullptr && !OsGetFileStatus(file, *status)) {
    const DWORD error = GetLastError();
    CloseHandle(Handle(file));
    SetLastError(error);
    return kNoFile;
  }
  return file;
}

std::string OsNativeToUtf8(const std::string& path) {
  std::wstring wide;
  if (!ToWide(path, AnsiFileCodePage(), wide)) return path;
  if (wide.empty()) return {};
  const int units = static_cast<int>(wide.size());
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), units, nullptr, 0, nullptr,
                                        nullptr);
  if (bytes <= 0) return path;
  std::string utf8(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), units, utf8.data(), bytes, nullptr, nullptr);
  return utf8;
}

FileHandle OsCreateOutput(const std::string& path, CreateMode mode, CreateFailure* why,
                          PathText text) {
  // CREATE_NEW fails on any existing name, a reparse point included; the
  // flag makes sure none is ever followed.
  const bool createNew = mode == CreateMode::kNew;
  const FileHandle file =
      Open(path, GENERIC_WRITE, 0, createNew ? CREATE_NEW : CREATE_ALWAYS,
           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN |
               (createNew ? FILE_FLAG_OPEN_REPARSE_POINT : 0),
           text);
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

namespace {

std::uint64_t (*TempNameSource)() = nullptr;

std::uint64_t TempNameNumber() {
  if (TempNameSource != nullptr) return TempNameSource();
  std::uint64_t number = 0;
  std::uint8_t bytes[8];
  OsSystemRandom(bytes, sizeof bytes);
  for (const std::uint8_t b : bytes) number = number << 8 | b;
  return number;
}

// A name is drawn again while anything holds the last one; a folder that
// answers "taken" to every name would keep the loop going forever, so it
// gives up after a million names, with that answer as its reason.
constexpr int kTempNameTries = 1000000;

}  // namespace

void OsSetTempNameSourceForTests(std::uint64_t (*source)()) { TempNameSource = source; }

FileHandle OsCreateTempBeside(const std::string& target, std::string& tempPath,
                              PathText text) {
  const std::size_t cut = target.find_last_of("\\/:");
  const std::string folder = cut == std::string::npos ? std::string() : target.substr(0, cut + 1);
  for (int tries = 0; tries < kTempNameTries; ++tries) {
    char name[2 + 16 + 4 + 1];
    std::snprintf(name, sizeof name, "ke%016llx.tmp",
                  static_cast<unsigned long long>(TempNameNumber()));
    tempPath = folder + name;
    // CREATE_NEW fails on any existing name, a reparse point included.
    const FileHandle file =
        Open(tempPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW,
             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, text);
    if (file != kNoFile) return file;
    const DWORD error = GetLastError();
    // A folder of that name answers "access denied".
    const bool taken = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ||
                       (error == ERROR_ACCESS_DENIED &&
                        AttributesOf(tempPath, text) != INVALID_FILE_ATTRIBUTES);
    if (!taken) {
      SetLastError(error);
      break;
    }
  }
  tempPath.clear();
  return kNoFile;
}

FileHandle OsOpenForAttributes(const std::string& path, PathText text) {
  // Backup semantics let a folder be opened as well, as on POSIX.
  return Open(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ, OPEN_EXISTING,
              FILE_FLAG_BACKUP_SEMANTICS, text);
}

std::int32_t OsRead(FileHandle file, void* buffer, std::int32_t count) {
  DWORD done = 0;
  if (count < 0 || !ReadFile(Handle(file), buffer, static_cast<DWORD>(count), &done, nullptr)) {
    return -1;
  }
  return static_cast<std::int32_t>(done);
}

namespace {

// A read at an offset on a handle opened for synchronous access: NtReadFile
// with a byte offset reads there and returns when it is done, whatever the
// file position, exactly as ReadFile with an OVERLAPPED offset does; but
// Wine gives such a ReadFile a server round trip of its own (some 30 times
// the cost of reading 32 KiB), and the direct call none. ReadFile with an
// OVERLAPPED offset stays the way should ntdll not have the call.
using NtReadFileCall = LONG(NTAPI*)(HANDLE, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK,
                                    PVOID, ULONG, PLARGE_INTEGER, PULONG);
constexpr LONG kStatusEndOfFile = static_cast<LONG>(0xC0000011);

NtReadFileCall NtReadFileEntry() {
  static const NtReadFileCall entry = [] {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const FARPROC proc = ntdll != nullptr ? GetProcAddress(ntdll, "NtReadFile") : nullptr;
    return reinterpret_cast<NtReadFileCall>(reinterpret_cast<void (*)()>(proc));
  }();
  return entry;
}

// Bytes read at `offset` (fewer than asked at the end of the file, 0 at or
// past it), or -1.
std::int32_t ReadPieceAt(HANDLE file, std::uint64_t offset, char* out, DWORD count) {
  if (const NtReadFileCall read = NtReadFileEntry(); read != nullptr) {
    IO_STATUS_BLOCK status{};
    LARGE_INTEGER where;
    where.QuadPart = static_cast<LONGLONG>(offset);
    const LONG result = read(file, nullptr, nullptr, nullptr, &status, out, count, &where, nullptr);
    if (result == kStatusEndOfFile) return 0;
    return result == 0 ? static_cast<std::int32_t>(status.Information) : -1;
  }
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(offset);
  where.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (ReadFile(file, out, count, &got, &where)) return static_cast<std::int32_t>(got);
  return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
}

}  // namespace

std::int32_t OsReadAt(FileHandle file, std::uint64_t offset, void* buffer, std::int32_t count) {
  if (count < 0 || offset > static_cast<std::uint64_t>(INT64_MAX)) return -1;
  auto* out = static_cast<char*>(buffer);
  std::int32_t done = 0;
  while (done < count) {
    const std::uint64_t at = offset + static_cast<std::uint64_t>(done);
    if (at > static_cast<std::uint64_t>(INT64_MAX)) break;  // no file reaches so far
    const std::int32_t got =
        ReadPieceAt(Handle(file), at, out + done, static_cast<DWORD>(count - done));
    if (got < 0) return -1;
    if (got == 0) break;
    done += got;
  }
  return done;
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

bool OsDelete(const std::string& path, PathText text) {
  return WithPath(path, text, FALSE, DeleteFileA, DeleteFileW) != 0;
}

bool OsMove(const std::string& from, const std::string& to) {
  return MoveFileA(from.c_str(), to.c_str()) != 0;
}

// Windows builds keep DOS attributes and times (kRestoresUnixMetadata).
std::uint32_t OsCreationMask() { return 0; }
bool OsSetPermissions(FileHandle /*file*/, std::uint32_t /*permissions*/) { return true; }
bool OsStampFolder(const std::string& /*path*/, PathText /*text*/, bool /*setTime*/,
                   std::int64_t /*seconds*/, bool /*setPermissions*/,
                   std::uint32_t /*permissions*/) {
  return true;
}

bool OsSetFileTimeUtc(FileHandle file, std::int64_t seconds) {
  const auto ticks = static_cast<std::uint64_t>(seconds * kTicksPerSecond + kUnixEpochTicks);
  FILETIME utc;
  utc.dwLowDateTime = static_cast<DWORD>(ticks);
  utc.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return SetFileTime(Handle(file), nullptr, nullptr, &utc) != 0;
}

namespace {

// A file that a reader holds open (with FILE_SHARE_DELETE, as this layer
// opens what it reads) cannot be replaced, but it can be renamed: it goes
// to a free name beside it, `from` takes its name, and the old one is
// deleted, which the system completes when the last reader closes it (the
// reader goes on reading the old bytes). For that moment there is no file
// under `to`; when `from` cannot take the name, the old file comes back.
bool ReplaceHeldFile(const std::string& from, const std::string& to, PathText text,
                     DWORD firstError) {
  std::wstring wideFrom, wideTo;
  if (!WidePath(from, text, wideFrom) || !WidePath(to, text, wideTo)) return false;
  std::string aside;
  const FileHandle probe = OsCreateTempBeside(to, aside, text);
  if (probe == kNoFile) {
    SetLastError(firstError);
    return false;
  }
  CloseHandle(Handle(probe));
  std::wstring wideAside;
  if (!WidePath(aside, text, wideAside) ||
      !MoveFileExW(wideTo.c_str(), wideAside.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    OsDelete(aside, text);
    SetLastError(firstError);
    return false;
  }
  if (!MoveFileExW(wideFrom.c_str(), wideTo.c_str(), MOVEFILE_COPY_ALLOWED)) {
    const DWORD error = GetLastError();
    MoveFileExW(wideAside.c_str(), wideTo.c_str(), 0);
    SetLastError(error);
    return false;
  }
  DeleteFileW(wideAside.c_str());
  return true;
}

}  // namespace

bool OsReplace(const std::string& from, const std::string& to, PathText text,
               bool /*keepPermissions*/) {
  // Windows refuses to replace a read-only file; not every implementation
  // of these calls does, so the rule is made here.
  const DWORD existing = AttributesOf(to, text);
  if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_READONLY) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if (!UsesWide(from, text) && !UsesWide(to, text)) {
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) {
      return true;
    }
  } else {
    // When one of the two needs the wide call, both go there.
    std::wstring wideFrom, wideTo;
    if (!WidePath(from, text, wideFrom) || !WidePath(to, text, wideTo)) return false;
    if (MoveFileExW(wideFrom.c_str(), wideTo.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) {
      return true;
    }
  }
  const DWORD error = GetLastError();
  if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) ||
      existing == INVALID_FILE_ATTRIBUTES || (existing & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    SetLastError(error);
    return false;
  }
  return ReplaceHeldFile(from, to, text, error);
}

std::uint32_t OsGetAttributes(const std::string& path, PathText text) {
  const DWORD attributes = AttributesOf(path, text);
  return attributes == INVALID_FILE_ATTRIBUTES ? kNoAttributes : attributes;
}

// GetFileAttributes does not follow a reparse point at the last component.
std::uint32_t OsGetNameAttributes(const std::string& path, PathText text) {
  return OsGetAttributes(path, text);
}

bool OsSetAttributes(const std::string& path, std::uint32_t attributes, PathText text) {
  return WithPath(
             path, text, FALSE,
             [&](const char* ansi) { return SetFileAttributesA(ansi, attributes); },
             [&](const wchar_t* wide) { return SetFileAttributesW(wide, attributes); }) != 0;
}

bool OsCreateFolder(const std::string& path, PathText text) {
  return WithPath(
             path, text, FALSE, [](const char* ansi) { return CreateDirectoryA(ansi, nullptr); },
             [](const wchar_t* wide) { return CreateDirectoryW(wide, nullptr); }) != 0;
}

bool OsGetFileTime(FileHandle file, std::uint16_t& dosDate, std::uint16_t& dosTime) {
  FILETIME written;
  return GetFileTime(Handle(file), nullptr, nullptr, &written) &&
         ToDosDateTime(written, dosDate, dosTime);
}

bool OsGetFileStatus(FileHandle file, TFileStatus& status) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(Handle(file), &info)) return false;
  const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  status.Size = folder ? 0
                       : (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                             info.nFileSizeLow;
  status.ModTime = UnixTimeOf(info.ftLastWriteTime);
  if (!ToDosDateTime(info.ftLastWriteTime, status.DosDate, status.DosTime)) {
    status.DosDate = status.DosTime = 0;
  }
  status.UnixMode = 0;
  status.Attributes = info.dwFileAttributes;
  return true;
}

void OsDosDateTimeOf(std::int64_t unixTime, std::uint16_t& dosDate, std::uint16_t& dosTime) {
  // FILETIME reaches from 1601 to the year 30828: anything beyond is one
  // of the ends.
  constexpr std::int64_t kEarliest = -kUnixEpochTicks / kTicksPerSecond;
  constexpr std::int64_t kLatest = 900000000000;  // some 28 500 years on
  const std::int64_t clamped = unixTime < kEarliest ? kEarliest
                               : unixTime > kLatest ? kLatest
                                                    : unixTime;
  const auto ticks = static_cast<std::uint64_t>(clamped * kTicksPerSecond + kUnixEpochTicks);
  FILETIME utc;
  utc.dwLowDateTime = static_cast<DWORD>(ticks);
  utc.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  if (!ToDosDateTime(utc, dosDate, dosTime)) {
    dosDate = unixTime < 0 ? kFirstDosDate : kLastDosDate;
    dosTime = unixTime < 0 ? kFirstDosTime : kLastDosTime;
  }
}

std::int64_t OsUnixTimeNow() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return UnixTimeOf(now);
}

bool OsSetFileSize(FileHandle file, std::uint64_t size) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFilePointerEx(Handle(file), at, nullptr, FILE_BEGIN) || !SetEndOfFile(Handle(file))) {
    return false;
  }
  return OsSeek(file, 0, SeekFrom::kEnd) >= 0;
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

bool OsFollowLinks(const std::string& path, std::string& target, PathText text) {
  target = path;
  const DWORD attributes = AttributesOf(path, text);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return true;
  }
  std::wstring wide;
  if (!WidePath(path, text, wide)) return false;
  // Opening without FILE_FLAG_OPEN_REPARSE_POINT follows the chain; the
  // handle then names the file at its end. A link that leads nowhere is
  // replaced itself.
  const HANDLE file = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return true;
  std::wstring final(MAX_PATH, L'\0');
  DWORD length = GetFinalPathNameByHandleW(file, final.data(), static_cast<DWORD>(final.size()),
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length >= final.size()) {
    final.resize(length + 1);
    length = GetFinalPathNameByHandleW(file, final.data(), static_cast<DWORD>(final.size()),
                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  }
  const DWORD error = GetLastError();
  CloseHandle(file);
  if (length == 0 || length >= final.size()) {
    SetLastError(error);
    return false;
  }
  final.resize(length);
  // "\\?\C:\..." and "\\?\UNC\server\..." back in their usual forms;
  // long ones go to the wide calls again by their length.
  if (final.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    final = L"\\\\" + final.substr(8);
  } else if (final.rfind(L"\\\\?\\", 0) == 0) {
    final = final.substr(4);
  }
  const UINT codePage = text == PathText::kUtf8 ? CP_UTF8 : AnsiFileCodePage();
  const int units = static_cast<int>(final.size());
  BOOL lossy = FALSE;
  const int bytes = WideCharToMultiByte(codePage, 0, final.data(), units, nullptr, 0, nullptr,
                                        codePage == CP_UTF8 ? nullptr : &lossy);
  if (bytes <= 0 || lossy) return true;  // a name the path's code page cannot hold: the link
  target.assign(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(codePage, 0, final.data(), units, target.data(), bytes, nullptr, nullptr);
  return true;
}

void OsSetLastError(OsFailure /*failure*/) { SetLastError(ERROR_ACCESS_DENIED); }

std::string OsLastErrorText() {
  const DWORD error = GetLastError();
  if (error == ERROR_SUCCESS) return {};
  char* message = nullptr;
  constexpr DWORD kHow = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                         FORMAT_MESSAGE_IGNORE_INSERTS;
  // In English where the system has it, else in its own language.
  DWORD length = FormatMessageA(kHow, nullptr, error, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                reinterpret_cast<char*>(&message), 0, nullptr);
  if (length == 0) {
    length = FormatMessageA(kHow, nullptr, error, 0, reinterpret_cast<char*>(&message), 0, nullptr);
  }
  std::string text;
  if (length != 0 && message != nullptr) text.assign(message, length);
  if (message != nullptr) LocalFree(message);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' ||
                           text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "system error " + std::to_string(error);
  return text;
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
//
// A host may leave its callback by longjmp instead of returning. The C
// runtime's longjmp unwinds the chain down to the jump's target: the
// system offers the unwind to the guard's record, which then ends its call
// (the thread's innermost call is the one around it again). A jump that
// does not unwind the chain (__builtin_longjmp, or a jump buffer saved
// without its frame record) leaves the record on it: the handler then sees
// that the call is gone, for an exception whose stack pointer lies above
// the record, or a record that no longer holds its own address (the thread
// has written over it), and passes it on; the next guarded call takes such
// records off the chain.
struct GuardFrame {
  EXCEPTION_REGISTRATION_RECORD record;
  GuardFrame* self;
  GuardFrame* outer;  // the enclosing guarded call of the thread, or null
  void* jump[5];
};

// The thread's innermost guarded call, in a slot of the thread's own (not
// of a fiber it runs): read by OsInGuardedCall, set by the calls and by
// the unwinds that end them.
DWORD InnermostSlot() {
  static const DWORD slot = TlsAlloc();
  return slot;
}

GuardFrame* InnermostCall() { return static_cast<GuardFrame*>(TlsGetValue(InnermostSlot())); }
void SetInnermostCall(GuardFrame* call) { TlsSetValue(InnermostSlot(), call); }

void Forget(GuardFrame& frame) {
  // A frame that ended is never taken for a live one.
  *static_cast<GuardFrame* volatile*>(&frame.self) = nullptr;
}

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

// The thread information block itself (its Self field, at fs:0x18): the
// bounds of the stack the thread (or its current fiber) runs on.
const NT_TIB* ThreadInformationBlock() {
  const NT_TIB* tib;
  __asm__ volatile("movl %%fs:0x18, %0" : "=r"(tib));
  return tib;
}

[[noreturn]] void __cdecl JumpOutOfFault(GuardFrame* frame) { __builtin_longjmp(frame->jump, 1); }

// The guard takes an exception of its call: the frames inside the call
// are unwound and the call is left for the guard's frame (after a stack
// overflow, with little stack left, the thread is resumed in
// JumpOutOfFault, below the faulting frame, which then leaves).
EXCEPTION_DISPOSITION NTAPI OnException(EXCEPTION_RECORD* exception, void* establisher,
                                        CONTEXT* resume, void* /*dispatcher*/) {
  auto* frame = static_cast<GuardFrame*>(establisher);
  if ((exception->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0) {
    // An unwind through the call (a longjmp out of the host's callback, or
    // an exception some outer frame takes): the call ends here.
    if (frame->self == frame) {
      if (InnermostCall() == frame) SetInnermostCall(frame->outer);
      Forget(*frame);
    }
    return ExceptionContinueSearch;
  }
  if (resume->Esp >= reinterpret_cast<DWORD>(frame) || frame->self != frame) {
    return ExceptionContinueSearch;  // a call its body left by a jump: not the guard's
  }
  const DWORD code = exception->ExceptionCode;
  // Informational codes (debug output, thread names) and debugger traps
  // are not failures.
  if ((code >> 30) == 1 || code == EXCEPTION_BREAKPOINT || code == EXCEPTION_SINGLE_STEP) {
    return ExceptionContinueSearch;
  }
  if (code != EXCEPTION_STACK_OVERFLOW) {
    // The frames inside the call are unwound first, as any handler that
    // takes an exception does: the host's __finally blocks run, and so do
    // the destructors of a Visual C++ callback, whose C++ exceptions are
    // structured exceptions. The chain then ends at this record, and the
    // call is left from here.
    RtlUnwind(&frame->record, nullptr, exception, nullptr);
    __builtin_longjmp(frame->jump, 1);
  }
  // A stack overflow leaves too little stack for that: the faulting thread
  // is resumed in a call of JumpOutOfFault(frame) set up on the faulting
  // stack, well below what the faulting code was using: the argument on a
  // 16-byte boundary, as a call leaves it, under a return address never
  // used.
  const DWORD aligned = (resume->Esp - 256) & ~static_cast<DWORD>(15);
  auto* stack = reinterpret_cast<DWORD*>(aligned - 16 - 4);
  stack[1] = reinterpret_cast<DWORD>(establisher);
  stack[0] = 0;
  resume->Esp = reinterpret_cast<DWORD>(stack);
  resume->Eip = reinterpret_cast<DWORD>(&JumpOutOfFault);
  return ExceptionContinueExecution;
}

// Takes the guard's records off the head of the thread's chain while they
// belong to calls that are gone: each one below `here`, the frame of the
// code now running, or every one with `all`.
void DropAbandonedRecords(DWORD here, bool all) {
  EXCEPTION_REGISTRATION_RECORD* head = SehChainHead();
  const EXCEPTION_REGISTRATION_RECORD* const start = head;
  while (head != reinterpret_cast<EXCEPTION_REGISTRATION_RECORD*>(-1) &&
         head->Handler == OnException && (all || reinterpret_cast<DWORD>(head) < here)) {
    head = head->Next;
  }
  if (head != start) SetSehChainHead(head);
}

DWORD FrameAddress(const void* frame) { return reinterpret_cast<DWORD>(frame); }

// Whether `call` has ended, seen from code whose frame is `here`: its frame
// was written over, or lies below `here` on the stack both are on (code
// that runs above a call's frame runs after it). On another stack (a fiber
// of the host's callback) nothing can be told, and the call counts as live.
bool IsGone(const GuardFrame* call, DWORD here) {
  if (call->self != call) return true;
  const NT_TIB* tib = ThreadInformationBlock();
  const DWORD low = FrameAddress(tib->StackLimit);
  const DWORD high = FrameAddress(tib->StackBase);
  const DWORD at = FrameAddress(call);
  return here >= low && here < high && at >= low && at < high && here > at;
}

}  // namespace

// The guard installs nothing that outlives its call (see above).
void OsBeginGuardedOperation() {}
void OsEndGuardedOperation() {}

void OsForgetGuardedCalls() {
  SetInnermostCall(nullptr);
  DropAbandonedRecords(0, true);
}

bool OsInGuardedCall() {
  const GuardFrame* call = InnermostCall();
  return call != nullptr && !IsGone(call, FrameAddress(__builtin_frame_address(0)));
}

bool OsRunGuarded(void (*body)(void*), void* context) {
  const DWORD here = FrameAddress(__builtin_frame_address(0));
  const GuardFrame* innermost = InnermostCall();
  if (innermost != nullptr && IsGone(innermost, here)) SetInnermostCall(nullptr);
  DropAbandonedRecords(here, false);
  GuardFrame frame;
  frame.self = &frame;
  frame.outer = InnermostCall();
  frame.record.Next = SehChainHead();
  frame.record.Handler = OnException;
  SetSehChainHead(&frame.record);
  SetInnermostCall(&frame);
  volatile bool completed = false;
  if (__builtin_setjmp(frame.jump) == 0) {
    body(context);
    completed = true;
  }
  // After a fault, records of the host's frames that the jump abandoned go
  // with this one.
  SetSehChainHead(frame.record.Next);
  SetInnermostCall(frame.outer);
  Forget(frame);
  return completed;
}

}  // namespace kelo
