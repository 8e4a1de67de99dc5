// Helpers shared by the suites: a fresh context per test, scratch folders,
// file bytes, an independent CRC-32, and a small ZIP builder that writes
// records byte by byte, so damaged archives can be made one fault at a time.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "context/context.h"

namespace kelo::test {

// Each test starts from the state a freshly loaded library has; `Ctx` is
// the process context, the one the exports work on.
class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override { Startup(); }
  void TearDown() override { Shutdown(); }
  TZipContext& Ctx = ProcessContext();
};

// A scratch folder, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder itself, with a trailing separator.
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + name; }

 private:
  std::string path_;
};

void WriteBytes(const std::string& path, const std::string& bytes);

std::string FromU8(const std::u8string& text);

// Every file and folder below `root`, relative, with '/', in UTF-8; folders
// end with '/'.
std::set<std::string> TreeBelow(const std::string& root);

// The same tree with what each file holds (folders hold nothing), to tell
// that nothing in it was created, changed or removed. A symbolic link is
// listed as such, never followed.
std::map<std::string, std::string> SnapshotBelow(const std::string& root);

// The name, in UTF-8, under which a stored name without the UTF-8 flag
// lands on disk: on Windows the ANSI code page reads the stored bytes; on
// POSIX a name that is UTF-8 stays as it is and any other is read as code
// page 437.
std::string DiskName(const std::string& stored);

// The result lines of the last operation, as the host reads them through
// zGetLastOperResult (a line is never empty).
std::vector<std::string> ResultLines();
std::string ReadBytes(const std::string& path);

// The folder where the peer-made archives of make_fixtures.py are.
std::string FixtureDir();

// One entry of a peer-made archive as Python's zipfile reads it: a line of
// the NAME.zip.expect file that make_fixtures.py writes beside NAME.zip.
struct ExpectedEntry {
  std::string storedName;
  std::uint32_t date = 0, time = 0, compressedSize = 0, size = 0, encrypted = 0;
  std::uint32_t crc = 0, localHeaderOffset = 0, externalAttr = 0;
};
std::vector<ExpectedEntry> ReadExpectation(const std::string& archivePath);

// Bitwise CRC-32 (reflected 0xEDB88320), independent of the library's table.
std::uint32_t ReferenceCrc32(const std::string& data);

// The traditional PKWARE cipher, written here independently of the
// library: encrypts `plain` (encryption header and data) with `password`.
std::string PkwareEncrypt(const std::string& password, const std::string& plain);
// Its inverse: `encrypted` (encryption header and data) decrypted.
std::string PkwareDecrypt(const std::string& password, const std::string& encrypted);

// The one check byte of the traditional cipher lets a wrong password
// through one time in 256 (the entry then fails as damaged data do), and
// the encryption headers of the peers' archives are random. For the
// entries of the archive at `archivePath` (its classic end record and
// central directory, read here) encrypted by that cipher:
// - a password that the check refuses for every one of them: `base`, or
//   `base` followed by the first number that makes it so (refused by the
//   check byte of the CRC and by that of the time alike);
std::string PasswordRefusedByEveryEntry(const std::string& archivePath, const std::string& base);
// - a password other than `right` that passes the check of entry `index`
//   (the byte the library compares: of the time with flag bit 3, else of
//   the CRC): `base` followed by the first number that does.
std::string PasswordPassingTheCheckOf(const std::string& archivePath, std::size_t index,
                                      const std::string& right, const std::string& base);

// Deterministic pseudo-random bytes for fixtures.
std::string PseudoRandomBytes(std::size_t count, std::uint32_t seed);

void PutU16(std::string& out, std::uint16_t value);
void PutU32(std::string& out, std::uint32_t value);
void PatchU16(std::string& bytes, std::size_t at, std::uint16_t value);
void PatchU32(std::string& bytes, std::size_t at, std::uint32_t value);

// One entry for BuildZip. The data is written as given (stored); `crc`,
// `compressedSize` and `uncompressedSize` default to what the data gives.
struct ZipEntrySpec {
  std::string name;
  std::string data;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint16_t dosTime = 0;
  std::uint16_t dosDate = 33;  // 1 January 1980
  std::string extra;
  std::string comment;
  std::uint32_t externalAttr = 0;
  // The central record's "version made by": the high byte names the host
  // system (0 MS-DOS, 3 Unix), the low byte the version of the format (20).
  std::uint16_t versionMadeBy = 20;
  std::int64_t crc = -1;
  std::int64_t compressedSize = -1;
  std::int64_t uncompressedSize = -1;
  // Written as a streaming writer does: flag bit 3, zeros for CRC and sizes
  // in the local header, a 16-byte data descriptor after the data.
  bool descriptor = false;
  // A local header that says otherwise than the central record, which
  // always holds the fields above. Unset fields (-1, no name) are the same.
  struct LocalHeaderFields {
    std::optional<std::string> name;
    std::int32_t method = -1;
    std::int32_t flags = -1;
    std::int64_t crc = -1;
    std::int64_t compressedSize = -1;
    std::int64_t uncompressedSize = -1;
  } local;
};

struct ZipImage {
  std::string bytes;
  std::vector<std::size_t> localOffsets;    // where each local header starts
  std::vector<std::size_t> centralOffsets;  // where each central header starts
  std::size_t centralDirOffset = 0;
  std::size_t endRecordOffset = 0;
};

// Local headers and data, the central directory in entry order, the end
// record and `comment`.
// `centralOrder` lists the entries in the order of the central directory
// (default: the order of the local headers).
ZipImage BuildZip(const std::vector<ZipEntrySpec>& entries, const std::string& comment = "",
                  const std::vector<std::size_t>& centralOrder = {});

}  // namespace kelo::test
