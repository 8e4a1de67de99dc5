// kelo.hpp - a header-only C++17 layer over kelo_archive.h.
//
// Everything here is inline code over the C functions of the handle
// interface, so it makes no promise of its own about the binary interface:
// it works against Kelo.dll or libKelo.so whatever compiler built them.
//
//   kelo::Archive archive = kelo::Archive::open("photos.zip");
//   for (const kelo::Entry& entry : archive) std::cout << entry.name() << '\n';
//   if (auto entry = archive.find("docs/readme.txt")) {
//     std::string text = archive.read_string(*entry);
//   }
//
//   kelo::Writer writer = kelo::Writer::open_memory();
//   writer.add_bytes("hello.txt", "Hello", 5);
//   std::vector<std::byte> zip = writer.commit();
//
// Objects own one handle each (RAII): they are movable, not copyable, and
// close or discard their handle when they go. Failures throw kelo::Error,
// which carries the status and the handle's detail text. Callbacks given as
// C++ callables run behind an exception barrier: an exception they throw is
// caught before it can reach the library, the operation is cancelled, and
// the exception is thrown again from the call that ran the operation once
// the library has returned (no C++ exception ever unwinds through the
// library, whichever runtime built it).
//
// Threads: as for the C interface, one object is used by one thread at a
// time; different objects may be used on different threads at once.
#ifndef KELO_HPP
#define KELO_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if __cplusplus >= 202002L || (defined(_MSVC_LANG) && _MSVC_LANG >= 202002L)
#include <span>
#define KELO_HPP_HAVE_SPAN 1
#endif

#include "kelo_archive.h"

namespace kelo {

// A failure of the library: status() is the kelo_status, detail() what
// failed and why; what() gives both.
class Error : public std::runtime_error {
 public:
  Error(kelo_status status, const std::string& detail)
      : std::runtime_error(Describe(status, detail)), status_(status), detail_(detail) {}

  kelo_status status() const noexcept { return status_; }
  const std::string& detail() const noexcept { return detail_; }

 private:
  static std::string Describe(kelo_status status, const std::string& detail) {
    std::string text = kelo_status_text(status);
    if (!detail.empty()) text.append(": ").append(detail);
    return text;
  }

  kelo_status status_;
  std::string detail_;
};

namespace detail {

inline std::string Text(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// Throws the failure of a call whose detail is in `detail_text`.
inline void Check(kelo_status status, const char* detail_text) {
  if (status != KELO_OK) throw Error(status, Text(detail_text));
}
// The same for a call that made no handle: its detail is the thread's,
// read once the call has returned.
inline void CheckOpen(kelo_status status) {
  if (status != KELO_OK) throw Error(status, Text(kelo_last_detail()));
}

// A size the caller's memory can hold, or KELO_ERROR_NO_MEMORY.
inline std::size_t MemorySize(std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::size_t>::max()) ||
      size > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
    throw Error(KELO_ERROR_NO_MEMORY, "the entry is larger than this process can hold");
  }
  return static_cast<std::size_t>(size);
}

// The exception barrier of the callbacks: the first exception a callable
// throws is kept here (the callback then asks the library to cancel) and
// thrown again once the library has returned.
struct Barrier {
  std::exception_ptr error;

  template <typename Body>
  int32_t Run(Body&& body) noexcept {
    if (error) return 1;
    try {
      return body() ? 0 : 1;
    } catch (...) {
      error = std::current_exception();
      return 1;
    }
  }
  void Rethrow() {
    if (error) std::rethrow_exception(std::exchange(error, nullptr));
  }
};

}  // namespace detail

// Where a running operation stands, as its progress callback sees it.
struct Progress {
  std::uint64_t entries_done = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
};
// Returns true to go on, false to cancel the operation.
using ProgressFunction = std::function<bool(const Progress&)>;

// Encryption kinds (KELO_ENCRYPTION_*).
enum class Encryption : int32_t {
  none = KELO_ENCRYPTION_NONE,
  zipcrypto = KELO_ENCRYPTION_ZIPCRYPTO,
  aes128 = KELO_ENCRYPTION_AES128,
  aes192 = KELO_ENCRYPTION_AES192,
  aes256 = KELO_ENCRYPTION_AES256,
  other = KELO_ENCRYPTION_OTHER,
};

// One entry as kelo_entry_info describes it, copied: an Entry stays valid
// after its archive is gone (reading it needs the archive, of course).
class Entry {
 public:
  Entry() = default;
  explicit Entry(const kelo_entry_info_t& info)
      : info_(info),
        name_(detail::Text(info.name)),
        stored_name_(info.stored_name != nullptr ? std::string(info.stored_name, info.stored_name_size)
                                                 : std::string()),
        comment_(info.comment != nullptr ? std::string(info.comment, info.comment_size)
                                         : std::string()) {
    info_.name = nullptr;
    info_.stored_name = nullptr;
    info_.comment = nullptr;
  }

  std::uint64_t index() const noexcept { return info_.index; }
  // UTF-8, with '/' separators: the name extraction gives the entry.
  const std::string& name() const noexcept { return name_; }
  // The name's bytes as the archive holds them.
  const std::string& stored_name() const noexcept { return stored_name_; }
  std::uint64_t size() const noexcept { return info_.uncompressed_size; }
  std::uint64_t compressed_size() const noexcept { return info_.compressed_size; }
  std::uint64_t local_header_offset() const noexcept { return info_.local_header_offset; }
  std::uint32_t crc32() const noexcept { return info_.crc32; }
  std::uint16_t method() const noexcept { return info_.method; }
  std::uint16_t flags() const noexcept { return info_.flags; }
  // Seconds since 1970-01-01 00:00 UTC.
  std::int64_t mtime() const noexcept { return info_.mtime; }
  std::uint16_t dos_date() const noexcept { return info_.dos_date; }
  std::uint16_t dos_time() const noexcept { return info_.dos_time; }
  std::uint32_t unix_mode() const noexcept { return info_.unix_mode; }
  std::uint32_t dos_attributes() const noexcept { return info_.dos_attributes; }
  std::uint32_t external_attributes() const noexcept { return info_.external_attributes; }
  std::uint16_t version_made_by() const noexcept { return info_.version_made_by; }
  std::uint16_t version_needed() const noexcept { return info_.version_needed; }
  bool is_folder() const noexcept { return info_.is_folder != 0; }
  bool is_symlink() const noexcept { return info_.is_symlink != 0; }
  bool is_encrypted() const noexcept { return info_.encryption != KELO_ENCRYPTION_NONE; }
  Encryption encryption() const noexcept { return static_cast<Encryption>(info_.encryption); }
  // Whether this library can decode the entry's method and encryption.
  bool is_supported() const noexcept { return info_.supported != 0; }
  // The entry comment as stored.
  const std::string& comment() const noexcept { return comment_; }

 private:
  kelo_entry_info_t info_{};
  std::string name_;
  std::string stored_name_;
  std::string comment_;
};

// One entry read as a stream (kelo_entry_open). The archive it came from
// must stay open while the stream is in use.
class EntryStream {
 public:
  EntryStream() = default;
  explicit EntryStream(kelo_entry_reader* reader) noexcept : reader_(reader) {}
  EntryStream(EntryStream&& other) noexcept : reader_(std::exchange(other.reader_, nullptr)) {}
  EntryStream& operator=(EntryStream&& other) noexcept {
    if (this != &other) {
      close();
      reader_ = std::exchange(other.reader_, nullptr);
    }
    return *this;
  }
  EntryStream(const EntryStream&) = delete;
  EntryStream& operator=(const EntryStream&) = delete;
  ~EntryStream() { close(); }

  // Up to `size` bytes into `buffer`: the number given, 0 at the end of the
  // entry (its CRC checked). A damaged entry, a wrong password found late
  // (an authentication code) or a read failure throw kelo::Error.
  std::size_t read(void* buffer, std::size_t size) {
    if (reader_ == nullptr) throw Error(KELO_ERROR_STATE, "the stream is closed");
    const int64_t got = kelo_entry_read(reader_, buffer, size);
    if (got < 0) {
      throw Error(kelo_entry_reader_status(reader_), detail::Text(kelo_entry_reader_detail(reader_)));
    }
    return static_cast<std::size_t>(got);
  }
#ifdef KELO_HPP_HAVE_SPAN
  std::size_t read(std::span<std::byte> buffer) { return read(buffer.data(), buffer.size()); }
#endif

  void close() noexcept {
    if (reader_ != nullptr) kelo_entry_close(std::exchange(reader_, nullptr));
  }
  explicit operator bool() const noexcept { return reader_ != nullptr; }
  kelo_entry_reader* handle() const noexcept { return reader_; }

 private:
  kelo_entry_reader* reader_ = nullptr;
};

// Options of Archive::extract (kelo_extract_options).
struct ExtractOptions {
  std::optional<std::string> password;
  bool overwrite = false;   // replace existing files (through a stand-in)
  bool junk_paths = false;  // every file into the destination itself
  bool test_only = false;   // decode and check, write nothing
  int32_t threads = 1;      // 1: this thread; 0: one per core; N: up to N
  std::vector<std::uint64_t> indexes;  // empty: every entry
  ProgressFunction progress;
  // Called once per entry handled, in archive order: its index, KELO_OK or
  // why it was skipped, and the path written (relative to the destination).
  // Returns true to go on, false to cancel.
  std::function<bool(std::uint64_t index, kelo_status status, const std::string& path)> on_entry;
};

// What an extraction did: entries handled, and how many of them were not
// extracted (each reported to on_entry with its status).
struct ExtractSummary {
  std::uint64_t entries = 0;
  std::uint64_t skipped = 0;
  bool all_ok() const noexcept { return skipped == 0; }
};

namespace detail {
// The state of one Archive::extract call, seen by its callbacks.
struct ExtractCallbacks {
  const ExtractOptions* options;
  ExtractSummary summary;
  Barrier barrier;
  std::string path;
};
}  // namespace detail

// One open archive (kelo_archive).
class Archive {
 public:
  class iterator;

  Archive() = default;
  explicit Archive(kelo_archive* archive) noexcept : archive_(archive) {}
  Archive(Archive&& other) noexcept : archive_(std::exchange(other.archive_, nullptr)) {}
  Archive& operator=(Archive&& other) noexcept {
    if (this != &other) {
      close();
      archive_ = std::exchange(other.archive_, nullptr);
    }
    return *this;
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  ~Archive() { close(); }

  // The archive file at `path_utf8`.
  static Archive open(const std::string& path_utf8) {
    kelo_archive* archive = nullptr;
    detail::CheckOpen(kelo_open(path_utf8.c_str(), &archive));
    return Archive(archive);
  }
  // An archive in memory: the bytes are not copied and must stay valid and
  // unchanged while the Archive is open.
  static Archive open(const void* data, std::size_t size) {
    kelo_archive* archive = nullptr;
    detail::CheckOpen(kelo_open_memory(data, size, &archive));
    return Archive(archive);
  }
#ifdef KELO_HPP_HAVE_SPAN
  static Archive open(std::span<const std::byte> bytes) { return open(bytes.data(), bytes.size()); }
#endif

  void close() noexcept {
    if (archive_ != nullptr) kelo_close(std::exchange(archive_, nullptr));
  }
  explicit operator bool() const noexcept { return archive_ != nullptr; }
  kelo_archive* handle() const noexcept { return archive_; }

  std::uint64_t size() const noexcept { return kelo_entry_count(archive_); }
  bool empty() const noexcept { return size() == 0; }

  // Entry `index`; kelo::Error (KELO_ERROR_ARGUMENT) when it is out of range.
  Entry operator[](std::uint64_t index) const {
    kelo_entry_info_t info;
    Check(kelo_entry_info(archive_, index, &info));
    return Entry(info);
  }
  Entry at(std::uint64_t index) const { return (*this)[index]; }

  iterator begin() const;
  iterator end() const;

  // The first entry of that name (UTF-8 as extraction names it, or as
  // stored; '\' counts as '/'), or nothing.
  std::optional<Entry> find(const std::string& name_utf8) const {
    std::uint64_t index = 0;
    const kelo_status status = kelo_locate(archive_, name_utf8.c_str(), &index);
    if (status == KELO_ERROR_NOT_FOUND) return std::nullopt;
    Check(status);
    return (*this)[index];
  }

  // The archive comment, as stored.
  std::string comment() const {
    const char* text = nullptr;
    uint32_t length = 0;
    Check(kelo_archive_comment(archive_, &text, &length));
    return std::string(text != nullptr ? text : "", length);
  }

  // The whole entry, decoded and checked (CRC, authentication code).
  std::vector<std::byte> read(const Entry& entry, const char* password = nullptr) {
    std::vector<std::byte> bytes(detail::MemorySize(entry.size()));
    Check(kelo_read(archive_, entry.index(), password, bytes.data(), bytes.size()));
    return bytes;
  }
  std::vector<std::byte> read(const Entry& entry, const std::string& password) {
    return read(entry, password.c_str());
  }
  std::string read_string(const Entry& entry, const char* password = nullptr) {
    std::string bytes(detail::MemorySize(entry.size()), '\0');
    Check(kelo_read(archive_, entry.index(), password, bytes.data(), bytes.size()));
    return bytes;
  }
  std::string read_string(const Entry& entry, const std::string& password) {
    return read_string(entry, password.c_str());
  }

  // The entry as a stream; the Archive must outlive it.
  EntryStream open_entry(const Entry& entry, const char* password = nullptr) {
    kelo_entry_reader* reader = nullptr;
    Check(kelo_entry_open(archive_, entry.index(), password, &reader));
    return EntryStream(reader);
  }
  EntryStream open_entry(const Entry& entry, const std::string& password) {
    return open_entry(entry, password.c_str());
  }

  // Extracts (or tests) below `dest_utf8` with the rules of the library's
  // extraction. Entries that could not be extracted are counted in the
  // summary (and reported to on_entry); a failure of the operation itself,
  // or a cancel, throws kelo::Error. An exception thrown by a callback
  // cancels the extraction and is thrown from here.
  ExtractSummary extract(const std::string& dest_utf8, const ExtractOptions& options = {}) {
    detail::ExtractCallbacks context{&options, {}, {}, {}};

    kelo_extract_options c_options;
    kelo_extract_options_init(&c_options);
    c_options.password = options.password ? options.password->c_str() : nullptr;
    c_options.overwrite = options.overwrite ? 1 : 0;
    c_options.junk_paths = options.junk_paths ? 1 : 0;
    c_options.test_only = options.test_only ? 1 : 0;
    c_options.threads = options.threads;
    if (!options.indexes.empty()) {
      c_options.indexes = options.indexes.data();
      c_options.index_count = options.indexes.size();
    }
    if (options.progress) {
      c_options.progress = &ExtractProgress;
      c_options.progress_user = &context;
    }
    c_options.on_entry = &ExtractEntry;  // counts the skipped entries
    c_options.on_entry_user = &context;
    const kelo_status status = kelo_extract(archive_, dest_utf8.c_str(), &c_options);
    context.barrier.Rethrow();
    if (status != KELO_ERROR_SKIPPED) Check(status);
    return context.summary;
  }

  // Asks the running operation to stop; from any thread.
  void cancel() noexcept { kelo_archive_cancel(archive_); }

 private:
  void Check(kelo_status status) const { detail::Check(status, kelo_archive_detail(archive_)); }

  static int32_t KELO_API ExtractProgress(void* user, uint64_t entries, uint64_t bytes,
                                          uint64_t total);
  static int32_t KELO_API ExtractEntry(void* user, uint64_t index, kelo_status status,
                                       const char* path);

  kelo_archive* archive_ = nullptr;
};

// Entries in central directory order, each an Entry by value.
class Archive::iterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = Entry;
  using difference_type = std::ptrdiff_t;
  using pointer = const Entry*;
  using reference = const Entry&;

  iterator() = default;
  iterator(const Archive* archive, std::uint64_t index) : archive_(archive), index_(index) {}

  reference operator*() const {
    if (!entry_ || entry_->index() != index_) entry_ = (*archive_)[index_];
    return *entry_;
  }
  pointer operator->() const { return &**this; }
  iterator& operator++() {
    ++index_;
    return *this;
  }
  iterator operator++(int) {
    iterator before = *this;
    ++index_;
    return before;
  }
  bool operator==(const iterator& other) const { return index_ == other.index_; }
  bool operator!=(const iterator& other) const { return index_ != other.index_; }

 private:
  const Archive* archive_ = nullptr;
  std::uint64_t index_ = 0;
  mutable std::optional<Entry> entry_;
};

inline Archive::iterator Archive::begin() const { return iterator(this, 0); }
inline Archive::iterator Archive::end() const { return iterator(this, size()); }

inline int32_t KELO_API Archive::ExtractProgress(void* user, uint64_t entries, uint64_t bytes,
                                                 uint64_t total) {
  auto* context = static_cast<detail::ExtractCallbacks*>(user);
  return context->barrier.Run(
      [&] { return context->options->progress(Progress{entries, bytes, total}); });
}

inline int32_t KELO_API Archive::ExtractEntry(void* user, uint64_t index, kelo_status status,
                                              const char* path) {
  auto* context = static_cast<detail::ExtractCallbacks*>(user);
  ++context->summary.entries;
  if (status != KELO_OK) ++context->summary.skipped;
  if (!context->options->on_entry) return context->barrier.error ? 1 : 0;
  return context->barrier.Run([&] {
    context->path = detail::Text(path);
    return context->options->on_entry(index, status, context->path);
  });
}

// Options of one added entry (kelo_add_options).
struct AddOptions {
  int32_t level = 2;  // 0 store; 1..3 Deflate with more effort
  Encryption encryption = Encryption::none;
  std::string password;  // needed when encryption is not none
  std::optional<std::int64_t> mtime;      // seconds since 1970-01-01 UTC; default: the source's
  std::optional<std::uint32_t> unix_mode;  // default: the source's, or 0644 / 0755
  std::optional<std::string> comment;      // the entry comment, as stored
};

// Options of a Writer (kelo_writer_options), set before the first entry.
struct WriterOptions {
  int32_t threads = 1;  // 1: this thread; 0: one worker per core; N: up to N
  ProgressFunction progress;
};

// One archive being written (kelo_writer): to a file, which it replaces
// atomically at commit, or to memory. A Writer dropped before commit
// discards everything and leaves the target as it was.
class Writer {
 public:
  Writer() = default;
  explicit Writer(kelo_writer* writer) : writer_(writer), state_(new State) {}
  Writer(Writer&& other) noexcept
      : writer_(std::exchange(other.writer_, nullptr)), state_(std::exchange(other.state_, nullptr)) {}
  Writer& operator=(Writer&& other) noexcept {
    if (this != &other) {
      discard();
      writer_ = std::exchange(other.writer_, nullptr);
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() { discard(); }

  // A writer for the archive file at `path_utf8`.
  static Writer open(const std::string& path_utf8) {
    kelo_writer* writer = nullptr;
    detail::CheckOpen(kelo_writer_open(path_utf8.c_str(), &writer));
    return Adopt(writer);
  }
  // A writer that builds the archive in memory: commit() returns its bytes.
  static Writer open_memory() {
    kelo_writer* writer = nullptr;
    detail::CheckOpen(kelo_writer_open_memory(&writer));
    return Adopt(writer);
  }

  // Before the first entry is added. The progress callable is kept by the
  // Writer and called from add and commit calls.
  void set_options(const WriterOptions& options) {
    kelo_writer_options c_options;
    kelo_writer_options_init(&c_options);
    c_options.threads = options.threads;
    if (options.progress) {
      c_options.progress = &WriterProgress;
      c_options.progress_user = state_;
    }
    Check(kelo_writer_set_options(writer_, &c_options));
    state_->progress = options.progress;
  }

  // The file or folder at `source_utf8` under `name_utf8`.
  void add_file(const std::string& source_utf8, const std::string& name_utf8,
                const AddOptions& options = {}) {
    kelo_add_options c_options = COptions(options);
    Guarded([&] {
      return kelo_writer_add_file(writer_, source_utf8.c_str(), name_utf8.c_str(), &c_options);
    });
  }
  // `size` bytes from `data` (copied before the call returns).
  void add_bytes(const std::string& name_utf8, const void* data, std::size_t size,
                 const AddOptions& options = {}) {
    kelo_add_options c_options = COptions(options);
    Guarded([&] {
      return kelo_writer_add_memory(writer_, name_utf8.c_str(), data, size, &c_options);
    });
  }
  void add_bytes(const std::string& name_utf8, std::string_view data,
                 const AddOptions& options = {}) {
    add_bytes(name_utf8, data.data(), data.size(), options);
  }
#ifdef KELO_HPP_HAVE_SPAN
  void add_bytes(const std::string& name_utf8, std::span<const std::byte> data,
                 const AddOptions& options = {}) {
    add_bytes(name_utf8, data.data(), data.size(), options);
  }
#endif

  // The entry of `from` as it is, without decoding it (its records byte for
  // byte): the way to keep entries in an update, to delete (copy all but
  // some), to rename (copy_entry_as) and to merge. The writer holds the
  // archive's handle until it goes, so `from` may be destroyed before the
  // commit (an archive opened from memory needs its bytes until then).
  void copy_entry(const Archive& from, const Entry& entry) {
    Check(kelo_writer_copy_entry(writer_, from.handle(), entry.index()));
  }
  void copy_entry_as(const Archive& from, const Entry& entry, const std::string& name_utf8) {
    Check(kelo_writer_copy_entry_as(writer_, from.handle(), entry.index(), name_utf8.c_str()));
  }

  // The archive comment, as stored (at most 65 535 bytes).
  void set_comment(std::string_view text) {
    Check(kelo_writer_set_comment(writer_, text.data(), text.size()));
  }

  // Writes the central directory and puts the archive in place. A memory
  // writer returns the archive's bytes; a file writer an empty vector.
  std::vector<std::byte> commit() {
    const void* memory = nullptr;
    uint64_t size = 0;
    Guarded([&] { return kelo_writer_commit(writer_, &memory, &size); });
    std::vector<std::byte> bytes;
    if (memory != nullptr && size != 0) {
      bytes.resize(detail::MemorySize(size));
      std::memcpy(bytes.data(), memory, bytes.size());
    }
    return bytes;
  }

  // Throws away everything not committed; the Writer is empty afterwards.
  void discard() noexcept {
    if (writer_ != nullptr) kelo_writer_discard(std::exchange(writer_, nullptr));
    delete std::exchange(state_, nullptr);
  }
  // Asks the running add or commit to stop; from any thread.
  void cancel() noexcept { kelo_writer_cancel(writer_); }

  explicit operator bool() const noexcept { return writer_ != nullptr; }
  kelo_writer* handle() const noexcept { return writer_; }

 private:
  // What the callbacks of a Writer reach: it stays at one address while the
  // Writer moves.
  struct State {
    ProgressFunction progress;
    detail::Barrier barrier;
  };

  static Writer Adopt(kelo_writer* writer) {
    try {
      return Writer(writer);
    } catch (...) {
      kelo_writer_discard(writer);
      throw;
    }
  }

  static kelo_add_options COptions(const AddOptions& options) {
    kelo_add_options c_options;
    kelo_add_options_init(&c_options);
    c_options.level = options.level;
    c_options.encryption = static_cast<int32_t>(options.encryption);
    c_options.password = options.encryption != Encryption::none ? options.password.c_str() : nullptr;
    if (options.mtime) {
      c_options.has_mtime = 1;
      c_options.mtime = *options.mtime;
    }
    if (options.unix_mode) {
      c_options.has_unix_mode = 1;
      c_options.unix_mode = *options.unix_mode;
    }
    if (options.comment) {
      c_options.comment = options.comment->data();
      c_options.comment_size = static_cast<uint32_t>(options.comment->size());
    }
    return c_options;
  }

  // A call that may run the progress callback: its exception comes first.
  template <typename Call>
  void Guarded(Call&& call) {
    const kelo_status status = call();
    if (state_ != nullptr) state_->barrier.Rethrow();
    Check(status);
  }

  void Check(kelo_status status) const { detail::Check(status, kelo_writer_detail(writer_)); }

  static int32_t KELO_API WriterProgress(void* user, uint64_t entries, uint64_t bytes,
                                         uint64_t total) {
    auto* state = static_cast<State*>(user);
    return state->barrier.Run([&] { return state->progress(Progress{entries, bytes, total}); });
  }

  kelo_writer* writer_ = nullptr;
  State* state_ = nullptr;
};

}  // namespace kelo

#endif  // KELO_HPP
