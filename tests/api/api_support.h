// Helpers of the handle interface's suites: handles that close themselves,
// whole entries read both ways, and what make_fixtures.py says of each
// peer-made archive (NAME.zip.expect and NAME.zip.api).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kelo_archive.h"
#include "support/test_support.h"

namespace kelo::test {

struct ArchiveCloser {
  void operator()(kelo_archive* archive) const { kelo_close(archive); }
};
using ArchivePtr = std::unique_ptr<kelo_archive, ArchiveCloser>;

struct ReaderCloser {
  void operator()(kelo_entry_reader* reader) const { kelo_entry_close(reader); }
};
using ReaderPtr = std::unique_ptr<kelo_entry_reader, ReaderCloser>;

// The archive at `path`, or a failure of the test (and nullptr).
ArchivePtr OpenArchive(const std::string& path);
// The archive in `bytes`, which must outlive it.
ArchivePtr OpenMemory(const std::string& bytes);

kelo_entry_info_t Info(kelo_archive* archive, std::uint64_t index);

// kelo_read of the whole entry; `status` receives what it returned.
std::string ReadWhole(kelo_archive* archive, std::uint64_t index, const char* password,
                      kelo_status* status = nullptr);

// The entry through an entry reader, in reads whose sizes run through
// `sizes` again and again. `last` receives the result of the last read (0
// at the end, -1 on a failure), `status` the reader's status then.
std::string StreamWhole(kelo_archive* archive, std::uint64_t index, const char* password,
                        const std::vector<std::uint64_t>& sizes, std::int64_t* last = nullptr,
                        kelo_status* status = nullptr);

// One line of NAME.zip.api (see make_fixtures.py).
struct ApiEntry {
  std::string storedName;
  std::string comment;
  std::uint32_t method = 0, versionMadeBy = 0, versionNeeded = 0;
  std::int64_t mtime = 0;
  std::uint32_t unixMode = 0;
  std::int32_t encryption = 0, isFolder = 0, isSymlink = 0;
  std::uint32_t flags = 0;
};
std::vector<ApiEntry> ReadApiExpectation(const std::string& archivePath);

// Every peer-made archive of the fixture folder (full paths), sorted.
std::vector<std::string> PeerArchives();

// The UTF-8 name the interface gives an entry of `stored` with `flags` and
// no Unicode Path field: a flagged name that is well-formed UTF-8 as it is,
// else the name as it lands on disk (DiskName), with '/' for '\'.
std::string ExpectedName(const std::string& stored, std::uint32_t flags);

std::uint32_t FileCrc32(const std::string& data);

}  // namespace kelo::test
