// The platform services on Linux: the semantics of the Windows calls the
// library was designed on, expressed with POSIX calls.
//
//   - A backslash is mapped to a slash before any system call; a colon is an
//     ordinary character.
//   - Attributes: 16 for a folder, 32 for anything else, plus 1 when the owner
//     cannot write. Setting them maps read-only onto the write bits.
//   - Create-new is O_CREAT|O_EXCL, create-always O_CREAT|O_TRUNC.
//   - Times go through localtime_r / mktime, so DOS times are local times.
//   - Move never replaces its target and copies across file systems.
//   - The tick count is CLOCK_MONOTONIC in milliseconds, cut to 32 bits.
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>
#include <ucontext.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <csetjmp>
#include <cstddef>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <string>

#include "context/platform.h"

namespace kelo {
namespace {

std::string NativePath(const std::string& path) {
  std::string native = path;
  for (char& c : native) {
    if (c == '\\') c = '/';
  }
  return native;
}

int Fd(FileHandle file) { return static_cast<int>(file); }

FileHandle OpenFd(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(NativePath(path).c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? kNoFile : static_cast<FileHandle>(fd);
}

// DOS date: bits 15-9 years since 1980, 8-5 month, 4-0 day.
// DOS time: bits 15-11 hours, 10-5 minutes, 4-0 seconds / 2.
// The first and the last moment the fields hold: 1980-01-01 00:00:00 and
// 2107-12-31 23:59:58.
constexpr std::uint16_t kFirstDosDate = (0 << 9) | (1 << 5) | 1;
constexpr std::uint16_t kFirstDosTime = 0;
constexpr std::uint16_t kLastDosDate = (127 << 9) | (12 << 5) | 31;
constexpr std::uint16_t kLastDosTime = (23 << 11) | (59 << 5) | (58 / 2);

// A time outside what 7 bits of years hold is brought to the nearer end.
void ToDosDateTime(std::time_t when, std::uint16_t& dosDate, std::uint16_t& dosTime) {
  std::tm local{};
  const int year = localtime_r(&when, &local) != nullptr ? local.tm_year + 1900
                   : when < 0                           ? 1979
                                                        : 2108;
  if (year < 1980) {
    dosDate = kFirstDosDate;
    dosTime = kFirstDosTime;
    return;
  }
  if (year > 2107) {
    dosDate = kLastDosDate;
    dosTime = kLastDosTime;
    return;
  }
  dosDate = static_cast<std::uint16_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) |
                                       local.tm_mday);
  // tm_sec may be 60 on a leap second; a DOS time holds at most 58.
  const int seconds = local.tm_sec > 59 ? 59 : local.tm_sec;
  dosTime = static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) |
                                       (seconds / 2));
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool FromDosDateTime(std::uint16_t dosDate, std::uint16_t dosTime, std::time_t& when) {
  static constexpr int kDaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int year = 1980 + (dosDate >> 9);
  const int month = (dosDate >> 5) & 0x0F;
  const int day = dosDate & 0x1F;
  const int hour = dosTime >> 11;
  const int minute = (dosTime >> 5) & 0x3F;
  const int second = (dosTime & 0x1F) * 2;
  if (month < 1 || month > 12 || day < 1) return false;
  const int monthDays = kDaysInMonth[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
  if (day > monthDays || hour > 23 || minute > 59 || second > 59) return false;
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;  // let the zone's rules decide, as a local time does
  when = std::mktime(&local);
  return when != static_cast<std::time_t>(-1);
}

// Windows wildcard rules for one path component: '*' any run, '?' one
// character, and "*.*" matches every name (with or without a dot).
bool WildcardMatch(const char* pattern, const char* name) {
  if (pattern[0] == '*' && pattern[1] == '.' && pattern[2] == '*' && pattern[3] == '\0') {
    return true;
  }
  const char* star = nullptr;  // position after the last '*' seen
  const char* retry = nullptr;  // name position to retry from after a '*'
  while (*name != '\0') {
    if (*pattern == '*') {
      star = ++pattern;
      retry = name;
    } else if (*pattern == '?' || *pattern == *name) {
      ++pattern;
      ++name;
    } else if (star != nullptr) {
      pattern = star;
      name = ++retry;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == '\0';
}

bool CopyFileContents(int from, int to) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(to, buffer + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      done += put;
    }
  }
}

// Move across file systems: a copy that keeps mode and times, then the
// source is removed. Only regular files move this way, as on Windows.
bool MoveByCopy(const std::string& from, const std::string& to) {
  struct stat source {};
  if (::stat(from.c_str(), &source) != 0 || !S_ISREG(source.st_mode)) return false;
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                         source.st_mode & 07777);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = CopyFileContents(in, out);
  const struct timespec times[2] = {source.st_atim, source.st_mtim};
  ok = ok && ::futimens(out, times) == 0;
  ok = (::close(out) == 0) && ok;
  ::close(in);
  if (!ok || ::unlink(from.c_str()) != 0) {
    ::unlink(to.c_str());
    return false;
  }
  return true;
}

ssize_t ReadUrandom(std::uint8_t* out, std::size_t count) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const ssize_t got = ::read(fd, out, count);
  ::close(fd);
  return got;
}

std::uint32_t AttributesOf(const struct stat& info) {
  std::uint32_t attributes = S_ISDIR(info.st_mode) ? kAttrFolder : kAttrArchive;
  if ((info.st_mode & S_IWUSR) == 0) attributes |= kAttrReadOnly;
  return attributes;
}

void StatusOf(const struct stat& info, TFileStatus& status) {
  status.Size = S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
  status.ModTime = static_cast<std::int64_t>(info.st_mtim.tv_sec);
  ToDosDateTime(info.st_mtim.tv_sec, status.DosDate, status.DosTime);
  status.UnixMode = static_cast<std::uint32_t>(info.st_mode);
  status.Attributes = AttributesOf(info);
}

}  // namespace

FileHandle OsOpenForReading(const std::string& path, PathText /*text*/, TFileStatus* status) {
  // Without waiting: a FIFO would block the open until something writes
  // to it. Only regular files are read.
  const FileHandle file = OpenFd(path, O_RDONLY | O_NONBLOCK);
  if (file == kNoFile) return kNoFile;
  struct stat info {};
  if (::fstat(Fd(file), &info) != 0 || !S_ISREG(info.st_mode)) {
    const int error = errno;
    const bool stated = ::fstat(Fd(file), &info) == 0;
    ::close(Fd(file));
    errno = error;
    if (stated) OsSetLastError(S_ISDIR(info.st_mode) ? OsFailure::kIsAFolder
                                                     : OsFailure::kNotARegularFile);
    return kNoFile;
  }
  if (status != nullptr) StatusOf(info, *status);
  // O_NONBLOCK stays: reads of a regular file never wait for it.
  ::posix_fadvise(Fd(file), 0, 0, POSIX_FADV_SEQUENTIAL);
  return file;
}

// POSIX names are bytes: a PathText changes nothing here.
std::string OsNativeToUtf8(const std::string& path) { return path; }

bool OsPathFits(const std::string& path, PathText /*text*/) { return path.size() < PATH_MAX; }

FileHandle OsCreateOutput(const std::string& path, CreateMode mode, CreateFailure* why,
                          PathText /*text*/) {
  // O_EXCL alone already refuses a link of that name; O_NOFOLLOW says so.
  const int how = mode == CreateMode::kNew ? O_EXCL | O_NOFOLLOW : O_TRUNC;
  const FileHandle file = OpenFd(path, O_WRONLY | O_CREAT | how, 0666);
  if (why != nullptr) {
    *why = file != kNoFile          ? CreateFailure::kNone
           : errno == ENAMETOOLONG ? CreateFailure::kNameRefused
                                   : CreateFailure::kOther;
  }
  return file;
}

FileHandle OsCreateTempArchive(const std::string& path) {
  return OpenFd(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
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
                              PathText /*text*/) {
  const std::string native = NativePath(target);
  const std::size_t cut = native.rfind('/');
  const std::string folder = cut == std::string::npos ? std::string() : native.substr(0, cut + 1);
  for (int tries = 0; tries < kTempNameTries; ++tries) {
    char name[2 + 16 + 4 + 1];
    std::snprintf(name, sizeof name, "ke%016llx.tmp",
                  static_cast<unsigned long long>(TempNameNumber()));
    tempPath = folder + name;
    // O_EXCL refuses every existing name, a link (dangling or not)
    // included; O_NOFOLLOW says so.
    const FileHandle file = OpenFd(tempPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (file != kNoFile) return file;
    if (errno != EEXIST) break;
  }
  tempPath.clear();
  return kNoFile;
}

FileHandle OsOpenForAttributes(const std::string& path, PathText /*text*/) {
  return OpenFd(path, O_PATH);
}

std::int32_t OsRead(FileHandle file, void* buffer, std::int32_t count) {
  if (count < 0) return -1;
  auto* out = static_cast<char*>(buffer);
  std::int32_t done = 0;
  while (done < count) {
    const ssize_t got = ::read(Fd(file), out + done, static_cast<size_t>(count - done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<std::int32_t>(got);
  }
  return done;
}

std::int32_t OsReadAt(FileHandle file, std::uint64_t offset, void* buffer, std::int32_t count) {
  if (count < 0 || offset > static_cast<std::uint64_t>(INT64_MAX)) return -1;
  auto* out = static_cast<char*>(buffer);
  std::int32_t done = 0;
  while (done < count) {
    const std::uint64_t at = offset + static_cast<std::uint64_t>(done);
    if (at > static_cast<std::uint64_t>(INT64_MAX)) break;  // no file reaches so far
    const ssize_t got =
        ::pread(Fd(file), out + done, static_cast<size_t>(count - done), static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<std::int32_t>(got);
  }
  return done;
}

std::int32_t OsWrite(FileHandle file, const void* buffer, std::int32_t count) {
  if (count < 0) return -1;
  const auto* in = static_cast<const char*>(buffer);
  std::int32_t done = 0;
  while (done < count) {
    const ssize_t put = ::write(Fd(file), in + done, static_cast<size_t>(count - done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return -1;
    done += static_cast<std::int32_t>(put);
  }
  return done;
}

std::int64_t OsSeek(FileHandle file, std::int64_t distance, SeekFrom origin) {
  const int whence = origin == SeekFrom::kStart   ? SEEK_SET
                     : origin == SeekFrom::kCurrent ? SEEK_CUR
                                                    : SEEK_END;
  const off_t position = ::lseek(Fd(file), static_cast<off_t>(distance), whence);
  return position < 0 ? -1 : static_cast<std::int64_t>(position);
}

std::uint64_t OsFileSize(FileHandle file) {
  struct stat info {};
  if (::fstat(Fd(file), &info) != 0) return ~std::uint64_t{0};
  return static_cast<std::uint64_t>(info.st_size);
}

bool OsClose(FileHandle file) { return file != kNoFile && ::close(Fd(file)) == 0; }

bool OsDelete(const std::string& path, PathText /*text*/) {
  return ::unlink(NativePath(path).c_str()) == 0;
}

bool OsMove(const std::string& from, const std::string& to) {
  const std::string source = NativePath(from);
  const std::string target = NativePath(to);
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno == EXDEV) return MoveByCopy(source, target);
  if (errno == EINVAL || errno == ENOSYS) {
    // A file system without RENAME_NOREPLACE: a hard link cannot replace
    // anything either; folders and links fall back to a checked rename.
    if (::link(source.c_str(), target.c_str()) == 0) return ::unlink(source.c_str()) == 0;
    if (errno == EXDEV) return MoveByCopy(source, target);
    struct stat existing {};
    if (::lstat(target.c_str(), &existing) == 0) return false;
    return ::rename(source.c_str(), target.c_str()) == 0;
  }
  return false;
}

// The process's file-creation mask, read without changing it (Linux lists
// it in /proc/self/status); 022 when it cannot be read.
mode_t CreationMask() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  unsigned mask = 022;
  if (status == nullptr) return mask;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
  }
  std::fclose(status);
  return static_cast<mode_t>(mask & 0777);
}

std::uint32_t OsCreationMask() { return CreationMask(); }

bool OsSetPermissions(FileHandle file, std::uint32_t permissions) {
  return ::fchmod(Fd(file), static_cast<mode_t>(permissions & 0777)) == 0;
}

bool OsSetFileTimeUtc(FileHandle file, std::int64_t seconds) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;  // only the last-write time changes
  times[1].tv_sec = static_cast<std::time_t>(seconds);
  times[1].tv_nsec = 0;
  return ::futimens(Fd(file), times) == 0;
}

bool OsStampFolder(const std::string& path, PathText /*text*/, bool setTime,
                   std::int64_t seconds, bool setPermissions, std::uint32_t permissions) {
  const FileHandle folder = OpenFd(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (folder == kNoFile) return false;
  bool ok = !setTime || OsSetFileTimeUtc(folder, seconds);
  ok = (!setPermissions || OsSetPermissions(folder, permissions)) && ok;
  ::close(Fd(folder));
  return ok;
}

bool OsReplace(const std::string& from, const std::string& to, PathText /*text*/,
               bool keepPermissions) {
  const std::string source = NativePath(from);
  const std::string target = NativePath(to);
  // A read-only file stays, as Windows keeps it; a link is replaced whatever
  // it points at, and rename itself refuses to put a file over a folder.
  struct stat existing {};
  if (::lstat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
      (existing.st_mode & S_IWUSR) == 0) {
    errno = EACCES;
    return false;
  }
  // The file takes the permissions of the regular file it replaces, or
  // those a new file gets, instead of the private ones it was built with.
  // The set-ID bits stay behind with the old content (a write into that
  // file would have cleared them), and a link's target lends nothing.
  struct stat old {};
  const mode_t mode = ::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)
                          ? (old.st_mode & 0777)
                          : (0666 & ~CreationMask());
  if (!keepPermissions) ::chmod(source.c_str(), mode);
  if (::rename(source.c_str(), target.c_str()) == 0) return true;
  if (errno != EXDEV) return false;
  // Another file system: a copy beside the target (a name of our own,
  // created exclusively), then a rename over it on that file system.
  for (unsigned serial = 0; serial < 1000; ++serial) {
    const std::string beside = target + ".kelo" + std::to_string(::getpid()) + "-" +
                               std::to_string(serial);
    struct stat taken {};
    if (::lstat(beside.c_str(), &taken) == 0) continue;
    if (!MoveByCopy(source, beside)) return false;
    if (::rename(beside.c_str(), target.c_str()) == 0) return true;
    // Put the file back where it was, so that nothing is lost.
    if (!MoveByCopy(beside, source)) ::unlink(beside.c_str());
    return false;
  }
  return false;
}


std::uint32_t OsGetAttributes(const std::string& path, PathText /*text*/) {
  struct stat info {};
  if (::stat(NativePath(path).c_str(), &info) != 0) return kNoAttributes;
  return AttributesOf(info);
}

std::uint32_t OsGetNameAttributes(const std::string& path, PathText /*text*/) {
  struct stat info {};
  if (::lstat(NativePath(path).c_str(), &info) != 0) return kNoAttributes;
  // A link's own mode bits say nothing about writing: it counts as a file.
  if (S_ISLNK(info.st_mode)) return kAttrArchive;
  return AttributesOf(info);
}

bool OsSetAttributes(const std::string& path, std::uint32_t attributes, PathText /*text*/) {
  const std::string native = NativePath(path);
  struct stat info {};
  if (::stat(native.c_str(), &info) != 0) return false;
  mode_t mode = info.st_mode & 07777;
  if ((attributes & kAttrReadOnly) != 0) {
    mode &= static_cast<mode_t>(~(S_IWUSR | S_IWGRP | S_IWOTH));
  } else {
    mode |= S_IWUSR;
  }
  return ::chmod(native.c_str(), mode) == 0;
}

bool OsCreateFolder(const std::string& path, PathText /*text*/) {
  return ::mkdir(NativePath(path).c_str(), 0777) == 0;
}

bool OsGetFileTime(FileHandle file, std::uint16_t& dosDate, std::uint16_t& dosTime) {
  struct stat info {};
  if (::fstat(Fd(file), &info) != 0) return false;
  ToDosDateTime(info.st_mtim.tv_sec, dosDate, dosTime);
  return true;
}

bool OsGetFileStatus(FileHandle file, TFileStatus& status) {
  struct stat info {};
  if (::fstat(Fd(file), &info) != 0) return false;
  StatusOf(info, status);
  return true;
}

void OsDosDateTimeOf(std::int64_t unixTime, std::uint16_t& dosDate, std::uint16_t& dosTime) {
  // A time_t narrower than the value (32-bit systems) takes the nearer end.
  constexpr std::int64_t kLow = std::numeric_limits<std::time_t>::min();
  constexpr std::int64_t kHigh = std::numeric_limits<std::time_t>::max();
  ToDosDateTime(static_cast<std::time_t>(std::clamp(unixTime, kLow, kHigh)), dosDate, dosTime);
}

std::int64_t OsUnixTimeNow() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec);
}

bool OsSetFileSize(FileHandle file, std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    errno = EFBIG;
    return false;
  }
  int result;
  do {
    result = ::ftruncate(Fd(file), static_cast<off_t>(size));
  } while (result != 0 && errno == EINTR);
  return result == 0 && ::lseek(Fd(file), 0, SEEK_END) >= 0;
}

bool OsSetFileTime(FileHandle file, std::uint16_t dosDate, std::uint16_t dosTime) {
  std::time_t when;
  if (!FromDosDateTime(dosDate, dosTime, when)) return false;
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;  // only the last-write time changes
  times[1].tv_sec = when;
  times[1].tv_nsec = 0;
  return ::futimens(Fd(file), times) == 0;
}

bool OsFindFirst(const std::string& pattern, std::uint32_t mask, std::uint16_t& dosDate,
                 std::uint16_t& dosTime) {
  const bool foldersCount = (mask & kAttrFolder) != 0;
  const std::string native = NativePath(pattern);
  const std::size_t cut = native.rfind('/');
  const std::string folder = cut == std::string::npos ? "." : native.substr(0, cut + 1);
  const std::string component = cut == std::string::npos ? native : native.substr(cut + 1);

  auto report = [&](const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    if (S_ISDIR(info.st_mode) && !foldersCount) return false;
    ToDosDateTime(info.st_mtim.tv_sec, dosDate, dosTime);
    return true;
  };

  if (component.find_first_of("*?") == std::string::npos) {
    return !component.empty() && report(native);
  }
  // Windows lists "." and ".." before the folder's own entries.
  if (foldersCount && WildcardMatch(component.c_str(), ".") && report(folder + ".")) return true;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (!found) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    found = WildcardMatch(component.c_str(), name.c_str()) && report(folder + name);
  }
  ::closedir(dir);
  return found;
}

std::string OsTempFolder() {
  const char* fromEnvironment = std::getenv("TMPDIR");
  std::string folder = fromEnvironment != nullptr && *fromEnvironment != '\0'
                           ? fromEnvironment
                           : "/tmp";
  if (folder.back() != '/') folder += '/';
  return folder;
}

namespace {

// A reason of the library's own, for failures the system has no code of:
// given while errno still holds the code it was set with.
thread_local const char* OwnReason = nullptr;
thread_local int OwnReasonErrno = 0;

}  // namespace

bool OsFollowLinks(const std::string& path, std::string& target, PathText /*text*/) {
  // As many links as the system itself follows in one path before it says
  // the chain loops.
  constexpr int kMostLinks = 40;
  target = NativePath(path);
  for (int links = 0; links <= kMostLinks; ++links) {
    struct stat info {};
    if (::lstat(target.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return true;
    std::string to(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
    for (;;) {
      const ssize_t got = ::readlink(target.c_str(), to.data(), to.size());
      if (got < 0) return false;
      if (static_cast<std::size_t>(got) < to.size()) {
        to.resize(static_cast<std::size_t>(got));
        break;
      }
      to.resize(to.size() * 2);  // the link changed meanwhile: a longer target
    }
    if (to.empty()) {
      errno = ENOENT;
      return false;
    }
    if (to[0] != '/') {
      const std::size_t cut = target.rfind('/');
      to = (cut == std::string::npos ? std::string() : target.substr(0, cut + 1)) + to;
    }
    target = to;
  }
  errno = ELOOP;
  return false;
}

std::string OsLastErrorText() {
  const int error = errno;
  if (error == 0) return {};
  if (OwnReason != nullptr && error == OwnReasonErrno) return OwnReason;
  char buffer[256];
  // The GNU strerror_r: the text, in the buffer or in static storage.
  const char* text = ::strerror_r(error, buffer, sizeof buffer);
  return text != nullptr ? text : std::string();
}

void OsSetLastError(OsFailure failure) {
  OwnReason = nullptr;
  switch (failure) {
    case OsFailure::kAccessDenied: errno = EACCES; break;
    case OsFailure::kIsAFolder: errno = EISDIR; break;
    case OsFailure::kNotARegularFile:
      errno = EINVAL;
      OwnReason = "Not a regular file";
      OwnReasonErrno = EINVAL;
      break;
  }
}

std::uint32_t OsSystemTickCount() {
  struct timespec now {};
  // The tick paces callbacks 200 ms apart and is read for every entry: the
  // coarse clock (a few milliseconds fine, read without the time counter)
  // is precise enough and costs a fraction of the exact one.
#ifdef CLOCK_MONOTONIC_COARSE
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
#else
  ::clock_gettime(CLOCK_MONOTONIC, &now);
#endif
  const auto milliseconds = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                            static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(milliseconds);
}

void OsSystemRandom(std::uint8_t* out, std::size_t count) {
  while (count > 0) {
    ssize_t got = ::getrandom(out, count, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) got = ReadUrandom(out, count);  // kernels without getrandom
    if (got <= 0) std::abort();  // no source of randomness at all: never fake one
    out += got;
    count -= static_cast<std::size_t>(got);
  }
}

namespace {

// ---- The fault guard --------------------------------------------------------
//
// The handlers of the four fault signals are process-wide, so they are
// installed while at least one thread has a guarded operation open and act
// only for the thread and the time of a guarded call: every other signal is
// passed on to the action the host had (its handler with its own flags and
// mask, or the default action, or ignoring as the host chose). The guarded
// call itself costs no system call: sigsetjmp does not save the mask, and a
// caught fault puts back the mask of the interrupted code before it leaves.
//
// A host may leave its callback by longjmp or siglongjmp instead of
// returning (a language runtime raising its own error does). Whatever the
// library had under way is then abandoned, and the guard must not stay
// armed: a later fault of the host would be taken for the call's and sent
// into a frame that no longer exists. Nothing tells the library of such a
// jump, so the frames tell: a live call's frame lies above the stack
// pointer of any fault inside it and holds what the call wrote into it.
// A fault whose stack pointer is above the frame, or whose frame the thread
// has written over since, is the host's. The calls and operations that the
// jump left open are forgotten by the next guarded operation or call of the
// thread that finds them gone (its own frame above them, or theirs written
// over), and whenever the library is told (OsForgetGuardedCalls).

// A guarded call in progress: where a caught fault leaves for.
struct GuardFrame {
  GuardFrame* self;    // the frame's own address
  sigjmp_buf env;
  std::uint64_t envCheck;  // a hash of env, taken when the call began
  GuardFrame* outer;   // the enclosing guarded call of the thread, or null
  int operations;      // the thread's open operations during the call (its own included)
  GuardFrame* last;    // the frame's own address again, at its other end
};

// What one thread has open. The fault handler of whichever thread faults
// reads it, so it sits in the static TLS block (initial-exec): a plain load,
// safe in a signal handler, where a dynamically allocated block might not
// exist yet for a thread that never ran the library.
struct GuardThread {
  GuardFrame* call;     // the innermost guarded call, null between calls
  int operations;       // open guarded operations, 0 when none
  // The frame of the call that opened the outermost operation: everything
  // the operation runs lies at or below it on the stack.
  std::uintptr_t operationFrame;
  bool ownStack;        // GuardStack is this thread's alternate stack
  stack_t hostStack;    // the thread's alternate stack setting before that
  std::uintptr_t stackLow, stackHigh;  // the thread's stack, once looked up (else 0, 0)
};
[[gnu::tls_model("initial-exec")]] thread_local GuardThread ThisThread{};

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr int kFaultSignalCount = sizeof kFaultSignals / sizeof kFaultSignals[0];

std::mutex InstallLock;
int ThreadsGuarding = 0;  // threads with an operation open; under InstallLock
// The host's actions, saved when the handlers are installed.
struct sigaction HostActions[kFaultSignalCount];

// The handlers run on a stack of their own, so a fault caused by a stack
// overflow can be caught as well. A thread that has an alternate stack keeps
// it; one without gets this one, if no other thread is using it.
alignas(16) char GuardStack[64 * 1024];
std::atomic<bool> GuardStackTaken{false};

int SignalIndex(int signal) {
  for (int i = 0; i < kFaultSignalCount; ++i) {
    if (kFaultSignals[i] == signal) return i;
  }
  return 0;  // only the four signals are ever routed here
}

// A fault of the running code: reported by the processor (the kernel gives
// positive codes), or raised by this thread itself inside the call. Signals
// sent by kill() or by other processes are not faults of the call.
bool IsFaultOfThisThread(const siginfo_t* info) {
  return info->si_code > 0 || (info->si_code == SI_TKILL && info->si_pid == ::getpid());
}

// Does for `signal` what the host's action would have done.
void PassToHost(int signal, siginfo_t* info, void* ucontext) {
  struct sigaction& host = HostActions[SignalIndex(signal)];
  const bool fault = info->si_code > 0;
  if (host.sa_handler == SIG_IGN && !fault) return;
  if (host.sa_handler == SIG_DFL || host.sa_handler == SIG_IGN) {
    // The default action, as the system takes it (it never lets a fault be
    // ignored): the signal is raised again with no handler in the way and
    // arrives when this handler returns.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);
    return;
  }
  // The host's handler, under the mask its action asks for.
  const struct sigaction action = host;
  if ((action.sa_flags & SA_RESETHAND) != 0) {
    host.sa_handler = SIG_DFL;  // a one-shot action: later signals take the default
    host.sa_flags &= ~SA_SIGINFO;
  }
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &action.sa_mask, &before);
  if ((action.sa_flags & SA_NODEFER) != 0) {
    sigset_t self;
    sigemptyset(&self);
    sigaddset(&self, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &self, nullptr);
  }
  if ((action.sa_flags & SA_SIGINFO) != 0) {
    action.sa_sigaction(signal, info, ucontext);
  } else {
    action.sa_handler(signal);
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// FNV-1a over the jump buffer: cheap, and any change shows.
std::uint64_t JumpBufferCheck(const sigjmp_buf& env) {
  // Eight bytes a step (the check runs at every guarded call: once per
  // entry of an extraction with a handle's on_entry).
  const auto* bytes = reinterpret_cast<const unsigned char*>(&env);
#ifdef __GLIBC__
  // The registers and the mark of a saved mask: all that sigsetjmp writes
  // when it keeps no signal mask (the mask's room is left as it was).
  constexpr std::size_t kWritten = offsetof(struct __jmp_buf_tag, __saved_mask);
#else
  constexpr std::size_t kWritten = sizeof(sigjmp_buf);
#endif
  std::uint64_t hash = 0xCBF29CE484222325u;
  std::size_t i = 0;
  for (; i + 8 <= kWritten; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    hash = (hash ^ word) * 0x100000001B3u;
    hash ^= hash >> 29;
  }
  for (; i < kWritten; ++i) hash = (hash ^ bytes[i]) * 0x100000001B3u;
  return hash;
}

// The stack pointer of the interrupted code; 0 where the backend does not
// know the machine's register layout (the frame's contents then decide).
std::uintptr_t InterruptedStackPointer(const void* ucontext) {
  const auto* context = static_cast<const ucontext_t*>(ucontext);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(context->uc_mcontext.gregs[REG_RSP]);
#elif defined(__i386__)
  return static_cast<std::uintptr_t>(context->uc_mcontext.gregs[REG_ESP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(context->uc_mcontext.sp);
#else
  (void)context;
  return 0;
#endif
}

// Whether the frame still holds what its call wrote into it.
bool IsIntact(const GuardFrame* call) {
  return call->self == call && call->last == call && call->envCheck == JumpBufferCheck(call->env);
}

// Whether `call` is a guarded call in progress for a fault whose stack
// pointer is `faultStack`.
bool IsLive(const GuardFrame* call, std::uintptr_t faultStack) {
  if (faultStack != 0 && faultStack >= reinterpret_cast<std::uintptr_t>(call)) return false;
  return IsIntact(call);
}

void OnFault(int signal, siginfo_t* info, void* ucontext) {
  GuardFrame* call = ThisThread.call;
  if (call != nullptr && IsFaultOfThisThread(info) &&
      IsLive(call, InterruptedStackPointer(ucontext))) {
    // Leave with the mask the interrupted code had, which a return from
    // this handler would have put back.
    ::pthread_sigmask(SIG_SETMASK, &static_cast<ucontext_t*>(ucontext)->uc_sigmask, nullptr);
    siglongjmp(call->env, 1);
  }
  const int savedErrno = errno;
  PassToHost(signal, info, ucontext);
  errno = savedErrno;
}

bool IsOurs(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == OnFault;
}

void InstallHandlers() {
  for (int i = 0; i < kFaultSignalCount; ++i) {
    ::sigaction(kFaultSignals[i], nullptr, &HostActions[i]);
    struct sigaction action {};
    action.sa_sigaction = OnFault;
    sigemptyset(&action.sa_mask);
    // SA_RESTART follows the host: a signal sent to a thread that waits in
    // a system call resumes it as the host's action would.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | (HostActions[i].sa_flags & SA_RESTART);
    ::sigaction(kFaultSignals[i], &action, nullptr);
  }
}

// Puts the host's actions back; one that the host installed meanwhile stays.
void RestoreHostHandlers() {
  for (int i = 0; i < kFaultSignalCount; ++i) {
    struct sigaction current {};
    ::sigaction(kFaultSignals[i], nullptr, &current);
    if (IsOurs(current)) ::sigaction(kFaultSignals[i], &HostActions[i], nullptr);
  }
}

void TakeGuardStack(GuardThread& self) {
  if (self.ownStack) return;  // still this thread's since a release that could not be made
  if (::sigaltstack(nullptr, &self.hostStack) != 0) return;
  if ((self.hostStack.ss_flags & SS_DISABLE) == 0) return;  // the thread has its own
  if (GuardStackTaken.exchange(true)) return;
  stack_t ours{};
  ours.ss_sp = GuardStack;
  ours.ss_size = sizeof GuardStack;
  if (::sigaltstack(&ours, nullptr) == 0) {
    self.ownStack = true;
  } else {
    GuardStackTaken = false;
  }
}

// The system refuses while the thread runs on the stack (a jump out of a
// handler that ran there): the stack then stays the thread's until the
// next release.
void ReleaseGuardStack(GuardThread& self) {
  if (!self.ownStack || ::sigaltstack(&self.hostStack, nullptr) != 0) return;
  self.ownStack = false;
  GuardStackTaken = false;
}

// Takes the thread out of ThreadsGuarding, the host's actions back when it
// was the last, and releases its stack.
void CloseOperations(GuardThread& self) {
  {
    const std::lock_guard<std::mutex> lock(InstallLock);
    if (--ThreadsGuarding == 0) RestoreHostHandlers();
  }
  ReleaseGuardStack(self);
}

void EndOperation(GuardThread& self) {
  if (self.operations == 0 || --self.operations > 0) return;
  CloseOperations(self);
}

// Forgets the thread's open operations and guarded calls: the host's
// handlers and stack are back as if they had all ended.
void ForgetOperations(GuardThread& self) {
  self.call = nullptr;
  if (self.operations == 0) return;
  self.operations = 0;
  CloseOperations(self);
}

// Whether `call` has ended, seen from code whose frame is `here`: its frame
// was written over, or lies below `here` on the stack both are on (code
// that runs above a call's frame runs after it). On another stack (a fiber
// or coroutine of the host's callback) nothing can be told, and the call
// counts as live.
bool IsGone(GuardThread& self, const GuardFrame* call, std::uintptr_t here) {
  if (!IsIntact(call)) return true;
  if (self.stackHigh == 0) {
    pthread_attr_t attributes;
    if (::pthread_getattr_np(::pthread_self(), &attributes) == 0) {
      void* base = nullptr;
      std::size_t size = 0;
      if (::pthread_attr_getstack(&attributes, &base, &size) == 0) {
        self.stackLow = reinterpret_cast<std::uintptr_t>(base);
        self.stackHigh = self.stackLow + size;
      }
      ::pthread_attr_destroy(&attributes);
    }
  }
  const auto at = reinterpret_cast<std::uintptr_t>(call);
  const bool sameStack = here >= self.stackLow && here < self.stackHigh &&
                         at >= self.stackLow && at < self.stackHigh;
  return sameStack && here > at;
}

void BeginOperation(GuardThread& self, std::uintptr_t here) {
  // What a jump out of the host's callback left behind: everything an operation runs lies at or below the frame that opened
  // it, so one that was opened below `here` has ended without closing; and
  // a guarded call that has ended took every operation with it (the host's
  // jump went to its own code, above them all).
  if (self.operations > 0 && (here > self.operationFrame ||
                              (self.call != nullptr && IsGone(self, self.call, here)))) {
    ForgetOperations(self);
  }
  if (self.operations++ > 0) return;
  self.operationFrame = here;
  TakeGuardStack(self);
  const std::lock_guard<std::mutex> lock(InstallLock);
  if (ThreadsGuarding++ == 0) InstallHandlers();
}

void Forget(GuardFrame& frame) {
  // A frame that ended is never taken for a live one.
  *static_cast<GuardFrame* volatile*>(&frame.self) = nullptr;
  *static_cast<GuardFrame* volatile*>(&frame.last) = nullptr;
}

}  // namespace

void OsBeginGuardedOperation() {
  BeginOperation(ThisThread, reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)));
}

void OsEndGuardedOperation() { EndOperation(ThisThread); }

void OsForgetGuardedCalls() { ForgetOperations(ThisThread); }

bool OsInGuardedCall() {
  GuardThread& self = ThisThread;
  return self.call != nullptr &&
         !IsGone(self, self.call, reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)));
}

bool OsRunGuarded(void (*body)(void*), void* context) {
  GuardThread& self = ThisThread;
  // Only a count inside an open operation (opened here for itself outside).
  BeginOperation(self, reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)));
  GuardFrame frame;
  frame.self = &frame;
  frame.last = &frame;
  frame.outer = self.call;
  frame.operations = self.operations;
  self.call = &frame;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  volatile bool completed = false;
  if (sigsetjmp(frame.env, 0) == 0) {
    frame.envCheck = JumpBufferCheck(frame.env);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    body(context);
    completed = true;
  } else {
    // Calls and operations the fault jumped out of were nested in this
    // one's and installed nothing of their own.
    self.operations = frame.operations;
  }
  self.call = frame.outer;
  Forget(frame);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  EndOperation(self);
  return completed;
}

}  // namespace kelo
