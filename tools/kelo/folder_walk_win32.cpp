// The folder walk on Windows: each folder listed once with FindFirstFileExW
// through the "\\?\" form of its full path, so that names of any kind and
// paths of any length are reached. Symbolic links and junctions are
// followed to what they point at. Every folder's file ID (volume serial and
// file index) is read once, so that a folder reached again below itself,
// through any kind of link, is recognised. A file is opened for reading
// once, to see that it can be read, and closed again.
#include <windows.h>

#include <algorithm>

#include "cancel.h"
#include "folder_walk.h"

namespace kelo_tool {

struct FolderWalk::Found {
  std::string name;    // in its folder (UTF-8)
  std::wstring full;   // the "\\?\" form of its full path
  DWORD attributes = 0;
  std::uint64_t size = 0;
  DWORD lookError = 0;  // why looking at it failed, 0 when it did not
  DWORD readError = 0;  // why a file cannot be read, 0 when it can
  bool link = false;    // a symbolic link or junction, followed
  bool given = false;   // named on the command line
};

namespace {

// The "\\?\" form of the full path of `path` (a share becomes
// "\\?\UNC\server\share"), which takes neither '/' nor "." and "..".
std::wstring LongForm(const std::string& path) {
  std::wstring wide = Utf8ToWide(path);
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  if (wide.rfind(L"\\\\?\\", 0) == 0) return wide;
  const DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return wide;
  std::wstring full(needed, L'\0');
  const DWORD length = GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return wide;
  full.resize(length);
  if (full.size() > 3 && full.back() == L'\\') full.pop_back();
  if (full.rfind(L"\\\\.\\", 0) == 0) return full;
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::wstring Child(const std::wstring& folder, const std::wstring& name) {
  std::wstring full = folder;
  if (full.back() != L'\\') full += L'\\';
  return full + name;
}

std::string ErrorText(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message(text != nullptr ? text : L"", length);
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' ||
                              message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  return message.empty() ? "error " + std::to_string(error) : WideToUtf8(message);
}

std::string Because(const char* what, DWORD error) {
  return std::string(what) + " (" + ErrorText(error) + ")";
}

// What `full` is, links followed: attributes, size and file ID. False, with
// the reason in `error`, when nothing is there.
bool LookAt(const std::wstring& full, DWORD& attributes, std::uint64_t& size,
            std::uint64_t* volume, std::uint64_t* index, DWORD& error) {
  const HANDLE file =
      CreateFileW(full.c_str(), FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = GetFileInformationByHandle(file, &info) != 0;
  error = known ? 0 : GetLastError();
  CloseHandle(file);
  if (!known) return false;
  attributes = info.dwFileAttributes;
  size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (volume != nullptr) *volume = info.dwVolumeSerialNumber;
  if (index != nullptr) {
    *index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  }
  return true;
}

// Not a file on a disk: what a system under Windows calls (Wine shows a
// FIFO of its host as a file that opens as a pipe).
constexpr DWORD kNotOnDisk = 0xFFFFFFFF;

// 0 when the file opens for reading as the library opens it and is a file
// on a disk; else why not (kNotOnDisk, or the system's error).
DWORD ReadCheck(const std::wstring& full) {
  const HANDLE file = CreateFileW(full.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED,
                                  nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  const DWORD type = GetFileType(file);
  CloseHandle(file);
  return type == FILE_TYPE_DISK ? 0 : kNotOnDisk;
}

// The length of the root part of a "\\?\" path: "\\?\C:\", or
// "\\?\UNC\server\share\".
std::size_t RootLength(const std::wstring& full) {
  const std::wstring unc = L"\\\\?\\UNC\\";
  if (full.rfind(unc, 0) != 0) return std::min<std::size_t>(full.size(), 7);
  const std::size_t server = full.find(L'\\', unc.size());
  if (server == std::wstring::npos) return full.size();
  const std::size_t share = full.find(L'\\', server + 1);
  return share == std::wstring::npos ? full.size() : share + 1;
}

// Whether the folder of file ID (volume, index) holds the link at `full`:
// is the folder the link is in, or one above that, up to the root. Walking
// such a link would come back to the link itself, again and again.
bool LeadsAbove(const std::wstring& full, std::uint64_t volume, std::uint64_t index) {
  const std::size_t root = RootLength(full);
  std::wstring folder = full;
  while (folder.size() > root) {
    const std::size_t cut = folder.find_last_of(L'\\');
    if (cut == std::wstring::npos || cut + 1 < root) return false;
    folder.resize(cut + 1 == root ? root : cut);
    DWORD attributes = 0, error = 0;
    std::uint64_t size = 0, v = 0, i = 0;
    if (LookAt(folder, attributes, size, &v, &i, error) && v == volume && i == index) return true;
  }
  return false;
}

bool IsFollowedLink(DWORD attributes, DWORD tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         (tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT);
}

bool IsMissing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
         error == ERROR_INVALID_NAME || error == ERROR_BAD_NETPATH;
}

}  // namespace

FolderWalk::FolderWalk(PatternList& exclude, const std::string& archive, SkipTally& skips,
                       bool wantSizes)
    : exclude_(exclude), skips_(skips), wantSizes_(wantSizes) {
  archive_.full = LongForm(archive);
  haveArchive_ = true;
}

bool FolderWalk::IsArchive(const FileIdentity& identity, std::string_view) const {
  return haveArchive_ && SameFile(identity, archive_);
}

bool FolderWalk::SameFile(const FileIdentity& a, const FileIdentity& b) const {
  return CompareStringOrdinal(a.full.data(), static_cast<int>(a.full.size()), b.full.data(),
                              static_cast<int>(b.full.size()), TRUE) == CSTR_EQUAL;
}

bool FolderWalk::SameFileOnDisk(std::string_view a, std::string_view b) const {
  return SameFile(FileIdentity{LongForm(std::string(a))}, FileIdentity{LongForm(std::string(b))});
}

bool FolderWalk::CheckReadable(const SourceItem& item) {
  const DWORD error = ReadCheck(LongForm(std::string(item.source)));
  if (error == 0) return true;
  skips_.Skip(IsMissing(error) || error == kNotOnDisk ? SkipReason::kVanished
                                                      : SkipReason::kUnreadable,
              item.source, IsMissing(error) || error == kNotOnDisk
                               ? std::string()
                               : Because("cannot be read", error));
  return false;
}

void FolderWalk::AddPath(const std::string& given) {
  if (cancelled_) return;
  Found root;
  const std::string path = LexicalPath(given);
  root.full = LongForm(path);
  root.given = true;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(root.full.c_str(), GetFileExInfoStandard, &data)) {
    root.lookError = GetLastError();
  } else if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    root.link = true;  // followed to what it points at
    LookAt(root.full, root.attributes, root.size, nullptr, nullptr, root.lookError);
  } else {
    root.attributes = data.dwFileAttributes;
    root.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  }
  if (root.lookError == 0 && (root.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    root.readError = ReadCheck(root.full);
  }
  const std::string stored = StoredNameOf(path);
  PrepareRoot(stored);
  TakeFound(root, path, stored);
}

void FolderWalk::TakeFound(const Found& found, const std::string& path,
                           const std::string& stored) {
  if (found.lookError != 0) {
    if (found.link) {
      skips_.Skip(SkipReason::kDanglingLink, path);
    } else if (IsMissing(found.lookError)) {
      skips_.Skip(found.given ? SkipReason::kMissing : SkipReason::kVanished, path);
    } else {
      skips_.Skip(SkipReason::kUnreadable, path, Because("cannot be read", found.lookError));
    }
    return;
  }
  if ((found.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    WalkFolder(found, path, stored);
  } else if (found.readError == kNotOnDisk) {
    skips_.Skip(SkipReason::kNotAFile, path);
  } else if (found.readError != 0) {
    skips_.Skip(IsMissing(found.readError) ? SkipReason::kVanished : SkipReason::kUnreadable,
                path, IsMissing(found.readError) ? std::string()
                                                 : Because("cannot be read", found.readError));
  } else {
    Accept(path, stored, false, true, found.size, FileIdentity{found.full});
  }
}

void FolderWalk::WalkFolder(const Found& folder, const std::string& path,
                            const std::string& stored) {
  Ancestor here;
  DWORD attributes = 0, error = 0;
  std::uint64_t size = 0;
  here.known = LookAt(folder.full, attributes, size, &here.volume, &here.index, error);
  bool cycle = here.known && folder.link && LeadsAbove(folder.full, here.volume, here.index);
  for (const Ancestor& above : ancestors_) {
    cycle = cycle || (here.known && above.known && above.volume == here.volume &&
                      above.index == here.index);
  }
  if (cycle) {
    skips_.Skip(SkipReason::kLinkCycle, path);
    return;
  }
  if (!stored.empty()) Accept(path, stored + '/', true, true, 0, FileIdentity{folder.full});

  WIN32_FIND_DATAW data{};
  const HANDLE search =
      FindFirstFileExW(Child(folder.full, L"*").c_str(), FindExInfoBasic, &data,
                       FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD why = GetLastError();
    if (why != ERROR_FILE_NOT_FOUND) {
      skips_.Skip(SkipReason::kUnreadable, path, Because("cannot be listed", why));
    }
    return;
  }
  std::vector<Found> children;
  do {
    const wchar_t* name = data.cFileName;
    if (name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'))) continue;
    Found& child = children.emplace_back();
    child.name = WideToUtf8(name);
    child.full = Child(folder.full, name);
    if (IsFollowedLink(data.dwFileAttributes, data.dwReserved0)) {
      child.link = true;
      LookAt(child.full, child.attributes, child.size, nullptr, nullptr, child.lookError);
    } else {
      child.attributes = data.dwFileAttributes;
      child.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    }
    if (child.lookError == 0 && (child.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      child.readError = ReadCheck(child.full);
    }
  } while (FindNextFileW(search, &data));
  const DWORD listError = GetLastError();
  FindClose(search);
  if (listError != ERROR_NO_MORE_FILES) {
    skips_.Skip(SkipReason::kUnreadable, path, Because("cannot be listed", listError));
  }

  std::sort(children.begin(), children.end(),
            [](const Found& a, const Found& b) { return a.name < b.name; });
  ancestors_.push_back(std::move(here));
  // "." is the current folder: what it holds is named without it.
  const bool current = path == ".";
  for (const Found& child : children) {
    if (CancelRequested()) cancelled_ = true;
    if (cancelled_) break;
    TakeFound(child, current ? child.name : JoinPath(path, child.name),
              stored.empty() ? child.name : stored + '/' + child.name);
  }
  ancestors_.pop_back();
}

std::wstring LongPathForm(const std::string& path) { return LongForm(path); }

}  // namespace kelo_tool
