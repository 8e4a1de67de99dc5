// The folder walk on POSIX. Each folder is read once with readdir, whose
// entries tell the type of what they name: a regular file then costs no
// system call of its own (unless its size is wanted, for the progress bar:
// then one fstatat on the folder's descriptor, and a reading check where
// its permission bits do not already allow reading); folders, links and
// entries of an unknown type are looked at with fstatat, a link once more
// to see what it points at. No file is opened: a FIFO or a device is never
// touched.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cancel.h"
#include "folder_walk.h"

namespace kelo_tool {

struct FolderWalk::Found {
  std::uint32_t nameAt = 0;      // its name in the listing's names
  std::uint32_t nameLength = 0;
  // Of a link, its target's. A file known by its listing entry alone has
  // its type, device (its folder's) and inode only.
  mode_t mode = 0;
  uid_t owner = 0;
  std::uint64_t device = 0, inode = 0, size = 0;
  int statError = 0;             // errno of the stat that failed, 0 when it did not
  int readError = 0;             // errno of the reading check of a regular file, 0 when readable
  bool link = false;             // the name is a symbolic link
  bool given = false;            // named on the command line
  bool typeOnly = false;         // a regular file known by its listing entry alone

  void Take(const struct stat& info) {
    mode = info.st_mode;
    owner = info.st_uid;
    device = static_cast<std::uint64_t>(info.st_dev);
    inode = static_cast<std::uint64_t>(info.st_ino);
    size = static_cast<std::uint64_t>(info.st_size);
  }
  FileIdentity Identity() const { return {device, inode}; }
};

namespace {

FileIdentity IdentityOf(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a file or folder";
}

// The file type a listing entry gives, as st_mode bits; 0 when it gives
// none that is enough (a folder and a link are looked at in any case).
mode_t TypeOfEntry(unsigned char type) {
  switch (type) {
    case DT_REG: return S_IFREG;
    case DT_FIFO: return S_IFIFO;
    case DT_SOCK: return S_IFSOCK;
    case DT_CHR: return S_IFCHR;
    case DT_BLK: return S_IFBLK;
    default: return 0;
  }
}

// Whether the folder `target` holds the link at `linkPath`: is the folder
// the link is in, or one above that, up to the root. Walking such a link
// would come back to the link itself, again and again.
bool LeadsAbove(const std::string& linkPath, const FileIdentity& target) {
  const std::size_t cut = linkPath.find_last_of('/');
  std::string folder = cut == std::string::npos ? "." : cut == 0 ? "/" : linkPath.substr(0, cut);
  struct stat here {};
  if (::stat(folder.c_str(), &here) != 0) return false;
  for (;;) {
    if (static_cast<std::uint64_t>(here.st_dev) == target.device &&
        static_cast<std::uint64_t>(here.st_ino) == target.inode) {
      return true;
    }
    folder += "/..";
    struct stat above {};
    if (::stat(folder.c_str(), &above) != 0) return false;
    if (above.st_dev == here.st_dev && above.st_ino == here.st_ino) return false;  // the root
    here = above;
  }
}

// Whether the permission bits alone let this process read the file (root
// reads whatever they say): then the system is not asked, since
// faccessat costs a path lookup per file. When they do not, it is asked:
// an access list may still allow reading. The rare file that the bits
// allow and something else forbids (an access list, a file system that
// does not trust root) fails when the build reads it, and is skipped then.
bool SurelyReadable(mode_t mode, uid_t owner) {
  static const uid_t user = ::geteuid();
  if (user == 0) return true;
  if (owner == user) return (mode & S_IRUSR) != 0;
  return (mode & S_IROTH) != 0 && (mode & S_IRGRP) != 0;
}

std::string Because(const char* what, int error) {
  return std::string(what) + " (" + std::strerror(error) + ")";
}

std::string_view LastPart(std::string_view path) {
  const std::size_t cut = path.find_last_of('/');
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace

FolderWalk::FolderWalk(PatternList& exclude, const std::string& archive, SkipTally& skips,
                       bool wantSizes)
    : exclude_(exclude), skips_(skips), wantSizes_(wantSizes) {
  struct stat info {};
  if (::stat(archive.c_str(), &info) == 0) {
    archive_ = IdentityOf(info);
    archiveName_ = std::string(LastPart(LexicalPath(archive)));
    haveArchive_ = true;
  }
}

bool FolderWalk::IsArchive(const FileIdentity& identity, std::string_view path) const {
  if (!haveArchive_) return false;
  if (SameFile(identity, archive_)) return true;
  // A listing's inode numbers are those of stat but on some file systems
  // that stack others (overlays): a file of the archive's name is asked.
  if (LastPart(path) != archiveName_) return false;
  struct stat info {};
  return ::stat(std::string(path).c_str(), &info) == 0 && SameFile(IdentityOf(info), archive_);
}

bool FolderWalk::SameFile(const FileIdentity& a, const FileIdentity& b) const {
  return a.device == b.device && a.inode == b.inode;
}

bool FolderWalk::SameFileOnDisk(std::string_view a, std::string_view b) const {
  struct stat first {}, second {};
  return ::stat(a.data(), &first) == 0 && ::stat(b.data(), &second) == 0 &&
         SameFile(IdentityOf(first), IdentityOf(second));
}

bool FolderWalk::CheckReadable(const SourceItem& item) {
  if (::faccessat(AT_FDCWD, item.source.data(), R_OK, AT_EACCESS) == 0) return true;
  const int error = errno;
  skips_.Skip(error == ENOENT ? SkipReason::kVanished : SkipReason::kUnreadable, item.source,
              error == ENOENT ? std::string() : Because("cannot be read", error));
  return false;
}

void FolderWalk::AddPath(const std::string& given) {
  if (cancelled_) return;
  Found root;
  const std::string path = LexicalPath(given);
  root.given = true;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    root.statError = errno;
  } else if (S_ISLNK(info.st_mode)) {
    root.link = true;
    if (::stat(path.c_str(), &info) != 0) root.statError = errno;
  }
  root.Take(info);
  if (root.statError == 0 && S_ISREG(root.mode) &&
      ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0) {
    root.readError = errno;
  }
  const std::string stored = StoredNameOf(path);
  PrepareRoot(stored);
  TakeFound(root, path, stored);
}

void FolderWalk::TakeFound(const Found& found, const std::string& path,
                           const std::string& stored) {
  if (found.statError != 0) {
    if (found.link) {
      skips_.Skip(SkipReason::kDanglingLink, path,
                  found.statError == ELOOP ? "a link in a loop of links" : "");
    } else if (found.statError == ENOENT || found.statError == ENOTDIR) {
      skips_.Skip(found.given ? SkipReason::kMissing : SkipReason::kVanished, path);
    } else {
      skips_.Skip(SkipReason::kUnreadable, path, Because("cannot be read", found.statError));
    }
    return;
  }
  const mode_t mode = found.mode;
  if (S_ISDIR(mode)) {
    WalkFolder(found, path, stored);
  } else if (!S_ISREG(mode)) {
    skips_.Skip(SkipReason::kNotAFile, path, KindOf(mode));
  } else if (found.readError != 0) {
    skips_.Skip(SkipReason::kUnreadable, path, Because("cannot be read", found.readError));
  } else {
    Accept(path, stored, false, !found.typeOnly, found.typeOnly ? 0 : found.size,
           found.Identity());
  }
}

void FolderWalk::WalkFolder(const Found& folder, const std::string& path,
                            const std::string& stored) {
  const FileIdentity identity = folder.Identity();
  bool cycle = folder.link && LeadsAbove(path, identity);
  for (const FileIdentity& above : ancestors_) cycle = cycle || SameFile(above, identity);
  if (cycle) {
    skips_.Skip(SkipReason::kLinkCycle, path);
    return;
  }
  if (!stored.empty()) Accept(path, stored + '/', true, true, 0, identity);

  DIR* listing = ::opendir(path.c_str());
  if (listing == nullptr) {
    skips_.Skip(SkipReason::kUnreadable, path, Because("cannot be listed", errno));
    return;
  }
  const int at = ::dirfd(listing);
  std::string names;  // every name of the listing, one after the other
  std::vector<Found> children;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    Found& child = children.emplace_back();
    child.nameAt = static_cast<std::uint32_t>(names.size());
    child.nameLength = static_cast<std::uint32_t>(std::strlen(name));
    names.append(name, child.nameLength);
    const mode_t type = wantSizes_ ? 0 : TypeOfEntry(entry->d_type);
    if (type != 0) {
      child.typeOnly = type == S_IFREG;
      child.mode = type;
      child.device = folder.device;
      child.inode = static_cast<std::uint64_t>(entry->d_ino);
      continue;
    }
    struct stat info {};
    if (::fstatat(at, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      child.statError = errno;
    } else if (S_ISLNK(info.st_mode)) {
      child.link = true;
      if (::fstatat(at, name, &info, 0) != 0) child.statError = errno;
    }
    child.Take(info);
    if (child.statError == 0 && S_ISREG(child.mode) && !SurelyReadable(child.mode, child.owner) &&
        ::faccessat(at, name, R_OK, AT_EACCESS) != 0) {
      child.readError = errno;
    }
  }
  const int listError = errno;
  ::closedir(listing);
  if (listError != 0) {
    skips_.Skip(SkipReason::kUnreadable, path, Because("cannot be listed", listError));
  }

  // In name order, bytes compared as unsigned (as std::string_view
  // compares): by the first eight bytes of each name, which tell most
  // names apart, then by the whole names.
  auto nameOf = [&names](const Found& child) {
    return std::string_view(names.data() + child.nameAt, child.nameLength);
  };
  struct Order {
    std::uint64_t key;
    std::uint32_t child;
  };
  std::vector<Order> order(children.size());
  for (std::uint32_t k = 0; k < order.size(); ++k) {
    const std::string_view name = nameOf(children[k]);
    std::uint64_t key = 0;
    for (std::size_t b = 0; b < 8; ++b) {
      key = (key << 8) | (b < name.size() ? static_cast<unsigned char>(name[b]) : 0u);
    }
    order[k] = {key, k};
  }
  std::sort(order.begin(), order.end(), [&](const Order& a, const Order& b) {
    if (a.key != b.key) return a.key < b.key;
    return nameOf(children[a.child]) < nameOf(children[b.child]);
  });

  ancestors_.push_back(identity);
  // "." is the current folder: what it holds is named without it.
  std::string childPath = path == "." ? std::string() : JoinPath(path, "");
  std::string childStored = stored.empty() ? std::string() : stored + '/';
  // Below a path that is its own stored name (a plain relative path), each
  // path is its stored name too: one text serves both.
  const bool same = childPath == childStored;
  const std::size_t pathBase = childPath.size(), storedBase = childStored.size();
  for (const Order& next : order) {
    if (CancelRequested()) cancelled_ = true;
    if (cancelled_) break;
    const Found& child = children[next.child];
    const std::string_view name = nameOf(child);
    childPath.resize(pathBase);
    childPath.append(name);
    if (!same) {
      childStored.resize(storedBase);
      childStored.append(name);
    }
    TakeFound(child, childPath, same ? childPath : childStored);
  }
  ancestors_.pop_back();
}

}  // namespace kelo_tool
