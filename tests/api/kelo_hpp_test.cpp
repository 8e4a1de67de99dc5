// kelo.hpp, the header-only C++ layer, over the real shared library: what
// it gives against what the C functions give, its failures as kelo::Error,
// RAII and moves, and the exception barrier of its callbacks. Built as
// C++20 (with std::span); the package's consumer builds the layer as C++17.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "api/api_support.h"
#include "kelo.hpp"

namespace kelo::test {
namespace {

// Checks at compile time that the owning types can be moved but not copied, then drives them at
// run time over fixture archives and over small archives built in memory. Each test opens its own
// archives and shares no state with the others, so they can run in any order. Entries found in an
// Archive are handed back to it, or to a Writer, to read, stream or copy their data. Where a
// failure is expected, the call sits in a try block followed by FAIL(), which ends the test if
// nothing was thrown, and the handler then checks the status.
static_assert(!std::is_copy_constructible_v<kelo::Archive> && !std::is_copy_assignable_v<kelo::Archive>);
// As copying is ruled out, a growing std::vector has to move its elements, and it keeps its strong
// guarantee only if that move cannot throw.
static_assert(std::is_nothrow_move_constructible_v<kelo::Archive>);
static_assert(!std::is_copy_constructible_v<kelo::EntryStream>);
static_assert(std::is_nothrow_move_constructible_v<kelo::EntryStream>);
static_assert(std::is_base_of_v<std::runtime_error, kelo::Error>);

// The size is passed along with the pointer, so zero bytes inside the data stay in the string and
// do not end it.
std::string AsString(const std::vector<std::byte>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Opens one file through both interfaces and walks them in step, asking the C side for the same
// index that the C++ iteration has reached.
TEST(KeloHpp, TheEntriesAsTheCInterfaceTellsThem) {
  const std::string path = FixtureDir() + "api_infozip.zip";
  const kelo::Archive archive = kelo::Archive::open(path);
  const ArchivePtr c = OpenArchive(path);
  ASSERT_TRUE(archive && c);
  // Fatal on a mismatch, because the loop below uses the C++ archive's positions as indexes into
  // the C one.
  ASSERT_EQ(archive.size(), kelo_entry_count(c.get()));
  EXPECT_FALSE(archive.empty());
  std::uint64_t i = 0;
  for (const kelo::Entry& entry : archive) {
    const kelo_entry_info_t info = Info(c.get(), i);
    EXPECT_EQ(entry.index(), i);
    EXPECT_EQ(entry.name(), info.name);
    // Built from pointer and size, so a zero byte in the stored name would not cut the comparison
    // short.
    EXPECT_EQ(entry.stored_name(), std::string(info.stored_name, info.stored_name_size));
    EXPECT_EQ(entry.size(), info.uncompressed_size);
    EXPECT_EQ(entry.compressed_size(), info.compressed_size);
    EXPECT_EQ(entry.crc32(), info.crc32);
    EXPECT_EQ(entry.method(), info.method);
    EXPECT_EQ(entry.mtime(), info.mtime);
    EXPECT_EQ(entry.unix_mode(), info.unix_mode);
    EXPECT_EQ(entry.is_folder(), info.is_folder != 0);
    EXPECT_EQ(entry.is_symlink(), info.is_symlink != 0);
    EXPECT_EQ(entry.is_encrypted(), info.encryption != KELO_ENCRYPTION_NONE);
    EXPECT_EQ(entry.comment(), std::string(info.comment, info.comment_size));
    EXPECT_EQ(archive[i].name(), entry.name());
    ++i;
  }
  // Without this count, an iteration that ended early, or never began, would pass every check in
  // the loop.
  EXPECT_EQ(i, archive.size());
  EXPECT_EQ(archive.comment(), "An archive comment");
  const std::optional<kelo::Entry> script = archive.find("bin/run.sh");
  ASSERT_TRUE(script);
  // The mask keeps the permission bits and drops the file type above them: a regular file's
  // 0100755 gives 0755.
  EXPECT_EQ(script->unix_mode() & 0777, 0755u);
  // In C++20 a u8 literal is made of char8_t, which std::string does not take directly, hence the
  // conversion.
  EXPECT_EQ(script->comment(), FromU8(u8"the comment of bin/run.sh, \u00e9t\u00e9"));
  // A name that is not there gives an empty optional and no exception, so callers must test the
  // result before dereferencing it.
  EXPECT_FALSE(archive.find("no/such/entry"));
  const std::optional<kelo::Entry> link = archive.find("link");
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->is_symlink());
}

TEST(KeloHpp, ReadWholeFromFilesAndMemory) {
  const std::string path = FixtureDir() + "python_extras.zip";
  const std::string bytes = ReadBytes(path);
  kelo::Archive fromFile = kelo::Archive::open(path);
  kelo::Archive fromMemory = kelo::Archive::open(bytes.data(), bytes.size());
  // This entry comes from the archive opened by path but is also read through the one opened from
  // memory. That works because both hold the same bytes, so it stands for the same entry in each.
  const kelo::Entry first = *fromFile.find("first.txt");
  std::string expected;
  // 100 lines of 4 bytes make 400, the size that the span read below expects too.
  for (int i = 0; i < 100; ++i) expected += "one\n";
  EXPECT_EQ(fromFile.read_string(first), expected);
  EXPECT_EQ(AsString(fromMemory.read(first)), expected);
  // Reading a stream in pieces gives the same.
  kelo::EntryStream stream = fromMemory.open_entry(*fromMemory.find("folder/second.bin"));
  std::string streamed;
  char piece[333];
  // Only the got bytes just read are appended, as a read may fill less than the whole piece; 0
  // ends the loop.
  for (std::size_t got; (got = stream.read(piece, sizeof piece)) != 0;) streamed.append(piece, got);
  EXPECT_EQ(streamed, fromFile.read_string(*fromFile.find("folder/second.bin")));
  // The end is a lasting state: reading again gives 0 once more and no error.
  EXPECT_EQ(stream.read(piece, sizeof piece), 0u);
#ifdef KELO_HPP_HAVE_SPAN
  const kelo::Archive fromSpan =
      kelo::Archive::open(std::span<const std::byte>(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()));
  EXPECT_EQ(fromSpan.size(), 6u);
  kelo::EntryStream spanStream = fromMemory.open_entry(first);
  std::vector<std::byte> buffer(1000);
  // The buffer has room for 1000 bytes, but the result is the count delivered, 400.
  EXPECT_EQ(spanStream.read(std::span<std::byte>(buffer)), 400u);
#endif
}

TEST(KeloHpp, FailuresAreErrorsWithStatusAndDetail) {
  try {
    kelo::Archive::open(FixtureDir() + "no such archive.zip");
    FAIL() << "no exception";
  } catch (const kelo::Error& error) {
    EXPECT_EQ(error.status(), KELO_ERROR_OPEN);
    EXPECT_NE(error.detail().find("no such archive.zip"), std::string::npos) << error.detail();
    EXPECT_NE(std::string(error.what()).find(kelo_status_text(KELO_ERROR_OPEN)), std::string::npos);
  }
  kelo::Archive archive = kelo::Archive::open(FixtureDir() + "infozip_encrypted.zip");
  try {
    // An index equal to size() is the first one past the end; unlike std::vector's operator[],
    // this one checks it and throws.
    archive[archive.size()];
    FAIL() << "no exception";
  } catch (const kelo::Error& error) {
    EXPECT_EQ(error.status(), KELO_ERROR_ARGUMENT);
  }
  const kelo::Entry locked = *archive.find("docs/license.txt");
  EXPECT_TRUE(locked.is_encrypted());
  EXPECT_EQ(locked.encryption(), kelo::Encryption::zipcrypto);
  try {
    // One that the entry's check byte refuses (its header is random).
    archive.read(locked,
                 PasswordRefusedByEveryEntry(FixtureDir() + "infozip_encrypted.zip", "wrong").c_str());
    FAIL() << "no exception";
  } catch (const kelo::Error& error) {
    EXPECT_EQ(error.status(), KELO_ERROR_PASSWORD);
    EXPECT_NE(error.detail().find("docs/license.txt"), std::string::npos);
  }
  // The refused password leaves the archive usable: the same entry now reads in full.
  EXPECT_EQ(archive.read(locked, std::string("secret")).size(), locked.size());

  // A damaged entry's stream fails at its end.
  const ZipImage image = BuildZip({{.name = "bad.txt", .data = "bytes", .crc = 1}});
  kelo::Archive damaged = kelo::Archive::open(image.bytes.data(), image.bytes.size());
  // Opened outside the try block, so the wrong checksum must show up while reading and not here.
  kelo::EntryStream stream = damaged.open_entry(damaged[0]);
  char buffer[64];
  try {
    // Data may be delivered before the error comes, so a caller can rely on an entry only after
    // reading on until 0.
    while (stream.read(buffer, sizeof buffer) != 0) {
    }
    FAIL() << "no exception";
  } catch (const kelo::Error& error) {
    EXPECT_EQ(error.status(), KELO_ERROR_DAMAGED);
  }
}

TEST(KeloHpp, AnUpdateThroughCopiesOfEntries) {
  // Delete one entry, rename one, keep the rest as they are, add one: the
  // Archive may go before the commit (the writer holds its handle).
  const std::string path = FixtureDir() + "api_infozip.zip";
  // Declared outside the block below, so the writer outlives the archive it copies from.
  kelo::Writer writer = kelo::Writer::open_memory();
  std::vector<std::string> names;
  std::string readme;
  {
    kelo::Archive archive = kelo::Archive::open(path);
    readme = archive.read_string(*archive.find("docs/readme.txt"));
    for (const kelo::Entry& entry : archive) {
      // Leaving an entry out is what deletes it: the new archive holds only what is copied or
      // added, in that order, and names records the same order.
      if (entry.name() == "docs/notes.txt") continue;
      if (entry.name() == "docs/readme.txt") {
        writer.copy_entry_as(archive, entry, "README.txt");
        names.push_back("README.txt");
      } else {
        writer.copy_entry(archive, entry);
        names.push_back(entry.name());
      }
    }
    // An entry of another archive, past the end of this one.
    const kelo::Archive other = kelo::Archive::open(FixtureDir() + "python_many.zip");
    try {
      // The refused copy adds nothing to names, so the comparison after the commit also shows that
      // it left no trace in the writer.
      writer.copy_entry(archive, other[other.size() - 1]);
      FAIL() << "no exception";
    } catch (const kelo::Error& error) {
      EXPECT_EQ(error.status(), KELO_ERROR_ARGUMENT);
      EXPECT_NE(error.detail().find("kelo_writer_copy_entry"), std::string::npos) << error.detail();
    }
  }
  writer.add_bytes("added.txt", std::string_view("added"));
  names.push_back("added.txt");
  const std::vector<std::byte> bytes = writer.commit();
  kelo::Archive updated = kelo::Archive::open(bytes.data(), bytes.size());
  std::vector<std::string> listed;
  for (const kelo::Entry& entry : updated) listed.push_back(entry.name());
  EXPECT_EQ(listed, names);
  EXPECT_EQ(updated.read_string(*updated.find("README.txt")), readme);
  EXPECT_FALSE(updated.find("docs/notes.txt"));
  EXPECT_EQ(updated.read_string(*updated.find("added.txt")), "added");
}

TEST(KeloHpp, OwnersMoveAndEntriesOutliveTheirArchive) {
  const std::string path = FixtureDir() + "python_extras.zip";
  kelo::Archive first = kelo::Archive::open(path);
  // Kept only to compare addresses: the same pointer after each move shows that the handle was
  // passed on and not opened anew.
  kelo_archive* const handle = first.handle();
  kelo::Archive second = std::move(first);
  EXPECT_FALSE(first);  // NOLINT: a moved-from Archive is empty
  EXPECT_EQ(second.handle(), handle);
  kelo::Archive third;
  third = std::move(second);
  EXPECT_EQ(third.handle(), handle);
  // A moved-from archive can still be asked for its size and answers 0.
  EXPECT_EQ(first.size(), 0u);
  const kelo::Entry entry = third[5];
  kelo::EntryStream stream = third.open_entry(entry);
  kelo::EntryStream moved = std::move(stream);
  EXPECT_FALSE(stream);
  third.close();
  EXPECT_FALSE(third);
  EXPECT_EQ(entry.name(), "first.txt");  // a copy: the archive is gone
  // The stream goes on after its archive's close.
  std::string all;
  char buffer[100];
  for (std::size_t got; (got = moved.read(buffer, sizeof buffer)) != 0;) all.append(buffer, got);
  EXPECT_EQ(all.size(), 400u);
  moved.close();
  // A closed stream throws and does not return 0, so it cannot be mistaken for one that has
  // reached its end.
  EXPECT_THROW(moved.read(buffer, 1), kelo::Error);
}

TEST(KeloHpp, ExtractWithCallablesAndTheSummary) {
  // The damaged entry stands in the middle, so the third one shows that extraction goes on after a
  // failure.
  const ZipImage image = BuildZip({{.name = "a/one.txt", .data = "one"},
                                   {.name = "bad.txt", .data = "bad", .crc = 9},
                                   {.name = "b/two.txt", .data = "two"}});
  kelo::Archive archive = kelo::Archive::open(image.bytes.data(), image.bytes.size());
  TempDir dir;
  std::vector<std::string> paths;
  std::vector<kelo_status> statuses;
  int progressCalls = 0;
  kelo::ExtractOptions options;
  // Returning true lets the extraction go on. The captured locals are held by reference and must
  // outlive the extract() call.
  options.on_entry = [&](std::uint64_t, kelo_status status, const std::string& path) {
    paths.push_back(path);
    statuses.push_back(status);
    return true;
  };
  options.progress = [&](const kelo::Progress& progress) {
    ++progressCalls;
    EXPECT_LE(progress.bytes_done, progress.bytes_total);
    return true;
  };
  const kelo::ExtractSummary summary = archive.extract(dir.Path(), options);
  EXPECT_EQ(summary.entries, 3u);
  // A damaged entry is counted here and makes all_ok() false, but extract() still returns
  // normally; entries counts it as well.
  EXPECT_EQ(summary.skipped, 1u);
  EXPECT_FALSE(summary.all_ok());
  EXPECT_EQ(paths, (std::vector<std::string>{"a/one.txt", "bad.txt", "b/two.txt"}));
  EXPECT_EQ(statuses, (std::vector<kelo_status>{KELO_OK, KELO_ERROR_DAMAGED, KELO_OK}));
  EXPECT_GE(progressCalls, 1);
  EXPECT_EQ(ReadBytes(dir.File("b/two.txt")), "two");
  // Test mode, junk paths, the entries of a list.
  kelo::ExtractOptions test;
  test.test_only = true;
  // The list need not be in ascending order, and it leaves out index 1, the damaged entry, so the
  // result can be all ok.
  test.indexes = {2, 0};
  EXPECT_TRUE(archive.extract("", test).all_ok());
  TempDir flat;
  kelo::ExtractOptions junk;
  junk.junk_paths = true;
  junk.indexes = {0, 2};
  EXPECT_TRUE(archive.extract(flat.Path(), junk).all_ok());
  // a/one.txt and b/two.txt lose their folders, and neither a nor b is created.
  EXPECT_EQ(TreeBelow(flat.Path()), (std::set<std::string>{"one.txt", "two.txt"}));
  // Cancelling from a callable is a failure of the operation.
  kelo::ExtractOptions stop;
  stop.test_only = true;
  stop.on_entry = [](std::uint64_t, kelo_status, const std::string&) { return false; };
  try {
    archive.extract("", stop);
    FAIL() << "no exception";
  } catch (const kelo::Error& error) {
    EXPECT_EQ(error.status(), KELO_ERROR_CANCELLED);
  }
}

// The host's exception crosses no frame of the library: it is caught in the
// trampoline, the extraction is cancelled, and the same exception is thrown
// again from extract() once the library has returned.
TEST(KeloHpp, ExceptionsOfCallablesComeBackFromTheCall) {
  const ZipImage image = BuildZip({{.name = "a.txt", .data = "a"},
                                   {.name = "b.txt", .data = std::string(300000, 'b')},
                                   {.name = "c.txt", .data = "c"}});
  kelo::Archive archive = kelo::Archive::open(image.bytes.data(), image.bytes.size());
  int calls = 0;
  kelo::ExtractOptions options;
  options.test_only = true;
  options.on_entry = [&](std::uint64_t index, kelo_status, const std::string&) -> bool {
    ++calls;
    // Thrown at the first of three entries, so the count of calls tells whether the extraction
    // really stopped.
    if (index == 0) throw std::logic_error("the host's own failure");
    return true;
  };
  try {
    archive.extract("", options);
    FAIL() << "no exception";
  } catch (const std::logic_error& error) {
    // kelo::Error derives from std::runtime_error, so a mere cancellation error would not reach
    // this handler; the host's own exception has to come through.
    EXPECT_STREQ(error.what(), "the host's own failure");
  }
  EXPECT_EQ(calls, 1);  // the extraction stopped there
  // The archive works on.
  EXPECT_EQ(archive.read_string(archive[2]), "c");
  // Not derived from std::exception, so the barrier has to carry any type and not just the
  // standard ones.
  struct HostError {
    int code;
  };
  kelo::ExtractOptions progressThrows;
  progressThrows.test_only = true;
  // The return type must be spelled out: a body that only throws would be deduced as void, which
  // does not fit a callable returning bool.
  progressThrows.progress = [](const kelo::Progress&) -> bool { throw HostError{42}; };
  try {
    archive.extract("", progressThrows);
    FAIL() << "no exception";
  } catch (const HostError& error) {
    EXPECT_EQ(error.code, 42);
  }
}

}  // namespace
}  // namespace kelo::test
