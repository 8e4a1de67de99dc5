// kelo::Writer of kelo.hpp over the writer handles: archives in memory and
// in files, entries encrypted with each cipher, failures as kelo::Error,
// the exception barrier of its progress callable, and a Writer dropped
// before commit.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "context/platform.h"
#include "kelo.hpp"
#include "support/test_support.h"
#include "writer/raw_archive.h"

namespace kelo::test {
namespace {

// The length is passed along with the pointer, so zero bytes inside an archive are kept instead of
// ending the string.
std::string Bytes(const std::vector<std::byte>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::atomic<std::uint32_t> fakeNow{0};
// Returns the value from before the addition, so successive calls give 0, 300, 600 and time
// advances by 300 at each reading, without any sleep.
std::uint32_t FakeTick() { return fakeNow.fetch_add(300); }  // every checkpoint calls back

TEST(WriterHpp, BuildsAnArchiveInMemory) {
  kelo::Writer writer = kelo::Writer::open_memory();
  kelo::AddOptions options;
  options.mtime = 1600000001;
  options.comment = std::string("about a");
  writer.add_bytes("a.txt", std::string_view("Hello, archive"), options);
  writer.add_bytes("b/", nullptr, 0);
  writer.set_comment("made by kelo::Writer");
  // The entries, their options and the archive comment must all travel with the move: everything
  // checked below is committed through `moved`, while the source handle tests false.
  kelo::Writer moved = std::move(writer);
  EXPECT_FALSE(writer);
  const std::string bytes = Bytes(moved.commit());
  const RawArchive raw = ParseRawArchive(bytes);
  ASSERT_EQ(raw.entries.size(), 2u);
  EXPECT_EQ(raw.entries[0].name, "a.txt");
  EXPECT_EQ(raw.entries[0].comment, "about a");
  EXPECT_EQ(raw.entries[1].name, "b/");
  EXPECT_EQ(raw.comment, "made by kelo::Writer");
  // Committed: what would change it fails with the writer's status.
  try {
    moved.add_bytes("late", std::string_view("x"));
    FAIL() << "a committed writer took an entry";
  } catch (const kelo::Error& error) {
    EXPECT_EQ(error.status(), KELO_ERROR_STATE);
    EXPECT_FALSE(error.detail().empty());
  }
}

TEST(WriterHpp, EncryptsWithTheCipherOfItsOptions) {
  kelo::Writer writer = kelo::Writer::open_memory();
  // The number beside each cipher is the strength byte expected in its AES extra field; 0 marks
  // the one cipher that writes no such field. It also names the entry, giving e1, e2, e3 and e0.
  const std::pair<kelo::Encryption, int> kinds[] = {{kelo::Encryption::aes128, 1},
                                                    {kelo::Encryption::aes192, 2},
                                                    {kelo::Encryption::aes256, 3},
                                                    {kelo::Encryption::zipcrypto, 0}};
  for (const auto& [kind, strength] : kinds) {
    kelo::AddOptions options;
    options.encryption = kind;
    options.password = "secret";
    writer.add_bytes("e" + std::to_string(strength), std::string_view("twenty-one bytes long"),
                     options);
  }
  const RawArchive raw = ParseRawArchive(Bytes(writer.commit()));
  ASSERT_EQ(raw.entries.size(), 4u);
  // Entry i is checked against kinds[i], which holds because the central directory lists entries
  // in the order they were added.
  for (std::size_t i = 0; i < 4; ++i) {
    const RawCentralEntry& e = raw.entries[i];
    EXPECT_EQ(e.flags & 1, 1) << e.name;
    const std::string field = ExtraBlock(e.extra, 0x9901);
    if (kinds[i].second == 0) {
      EXPECT_EQ(e.method, 8) << e.name;
      EXPECT_TRUE(field.empty()) << e.name;
    } else {
      // An AES entry shows 99 as its method and keeps the real one in the extra field: byte 4 is
      // the strength, and byte 5 holds the 8 that the zipcrypto entry shows directly. The size is
      // asserted first so that both indexes are in range.
      EXPECT_EQ(e.method, 99) << e.name;
      ASSERT_EQ(field.size(), 7u) << e.name;
      EXPECT_EQ(field[4], kinds[i].second) << e.name;
      EXPECT_EQ(field[5], 8) << e.name;
    }
  }
}

TEST(WriterHpp, FailuresAreErrorsWithTheirStatusAndDetail) {
  kelo::Writer writer = kelo::Writer::open_memory();
  try {
    writer.add_bytes("", std::string_view("x"));
    FAIL() << "an empty name was taken";
  } catch (const kelo::Error& error) {
    EXPECT_EQ(error.status(), KELO_ERROR_NAME);
    EXPECT_NE(std::string(error.what()).find(error.detail()), std::string::npos);
  }
  kelo::AddOptions aes;
  aes.encryption = kelo::Encryption::aes256;  // and no password
  try {
    // The same writer refused an empty name just before. Getting the password status here, not
    // KELO_ERROR_STATE, shows that a refused add leaves it usable.
    writer.add_bytes("aes", std::string_view("x"), aes);
    FAIL() << "encryption without a password was taken";
  } catch (const kelo::Error& error) {
    EXPECT_EQ(error.status(), KELO_ERROR_PASSWORD);
  }
  try {
    // The failure has to come from opening itself, before any add or commit.
    kelo::Writer::open("/no/such/folder/at/all/a.zip");
    FAIL() << "a writer in a missing folder";
  } catch (const kelo::Error& error) {
    EXPECT_EQ(error.status(), KELO_ERROR_CREATE);
  }
}

TEST(WriterHpp, AnExceptionOfTheProgressCallableComesBackAfterTheCall) {
  OsSetTickSourceForTests(FakeTick);
  kelo::Writer writer = kelo::Writer::open_memory();
  int calls = 0;
  bool raise = true;
  kelo::WriterOptions options;
  // `calls` and `raise` are captured by reference, so clearing `raise` later changes what the
  // installed callable does without setting the options again.
  options.progress = [&](const kelo::Progress& progress) {
    ++calls;
    // Waiting for bytes_done above 0 makes the throw land after some data has been processed, not
    // on a call that reports no progress yet.
    if (raise && progress.bytes_done > 0) throw std::logic_error("the host's own failure");
    return true;
  };
  writer.set_options(options);
  // 2 << 20 is 2097152 bytes, enough data for progress to be reported while the entry is still
  // being added.
  const std::string large = PseudoRandomBytes(2 << 20, 6);
  try {
    writer.add_bytes("large", std::string_view(large));
    FAIL() << "the callable's exception was lost";
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "the host's own failure");
  }
  EXPECT_GT(calls, 0);
  // The writer goes on; the entry that was stopped left nothing.
  raise = false;
  writer.add_bytes("small", std::string_view("small"));
  const RawArchive raw = ParseRawArchive(Bytes(writer.commit()));
  // A count of one proves that "large" left no record in the directory, even though part of it had
  // been processed.
  ASSERT_EQ(raw.entries.size(), 1u);
  EXPECT_EQ(raw.entries[0].name, "small");
  OsSetTickSourceForTests(nullptr);
}

TEST(WriterHpp, AFileWriterDroppedBeforeCommitLeavesItsTarget) {
  TempDir dir;
  const std::string target = dir.File("w.zip");
  WriteBytes(dir.File("source.txt"), "from a file");
  {
    // The inner scope destroys this writer before the target is read and opened again.
    kelo::Writer writer = kelo::Writer::open(target);
    writer.add_file(dir.File("source.txt"), "source.txt");
    writer.commit();
  }
  const std::string committed = ReadBytes(target);
  EXPECT_EQ(ParseRawArchive(committed).entries.size(), 1u);
  {
    kelo::Writer writer = kelo::Writer::open(target);
    writer.add_bytes("other", std::string_view("never committed"));
  }
  // The second writer's destructor has run by now, so this compares the target after the drop,
  // byte for byte, with the first commit.
  EXPECT_EQ(ReadBytes(target), committed);
}

}  // namespace
}  // namespace kelo::test
