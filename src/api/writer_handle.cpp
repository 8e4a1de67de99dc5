#include "api/writer_handle.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "api/api_status.h"
#include "api/archive_handle.h"
#include "api/writer_workers.h"
#include "context/context.h"
#include "context/progress.h"
#include "context/results.h"
#include "crypt/aes_crypt.h"
#include "extract/name_encoding.h"
#include "parallel/cores.h"
#include "writer/archive_writer.h"
#include "writer/name_index.h"

// One archive being written. The record is its own: nothing is shared with
// another writer, an archive handle or the 27 exports.
struct kelo_writer {
  kelo::api::THandleState State;
  kelo::TZipContext Ctx;
  // The work blocks for the writer's life: the output buffer and the source
  // window, the compressor's arrays (kept from file to file: a file costs
  // what it holds, not a fresh block), the window on copied archives.
  std::unique_ptr<kelo::WorkLease> Lease;
  enum class TPhase {
    kOpen,       // no entry yet: options may still be set
    kWriting,    // entries added
    kCommitted,  // the archive is in place (or in memory): only discard
    kFailed,     // writing the archive failed: only discard
  } Phase = TPhase::kOpen;
  bool Memory = false;
  // The names the writer holds, in the order of WrittenEntries, and their
  // index: a name added again replaces its entry.
  std::vector<std::string> Names;
  kelo::TNameIndex Index{kelo::NameKey::kSeparators};
  // The counters over the writer's life, which the progress function sees.
  std::uint64_t EntriesDone = 0;
  std::uint64_t BytesDone = 0;
  // The thread count of the options, and the workers it asks for (made
  // with the first entry; none for 1). The bytes of the entries waiting
  // for them.
  std::int32_t Threads = 1;
  std::unique_ptr<kelo::api::TWriterWorkers> Workers;
  std::uint64_t WaitingBytes = 0;
  // The archive handles entries were copied from, each held once (their
  // file or memory is read again at commit) until the writer is discarded.
  std::vector<kelo_archive*> Sources;
};

namespace kelo::api {
namespace {

using Phase = kelo_writer::TPhase;

constexpr std::size_t kMaxNameBytes = 0xFFFF;
constexpr std::uint64_t kMaxCommentBytes = 0xFFFF;

// Whether the `field` of an options struct lies within its struct_size:
// a struct of an earlier version has fewer fields, the rest take defaults.
template <typename Options, typename Field>
bool Has(const Options& options, const Field Options::*field) {
  const auto* base = reinterpret_cast<const unsigned char*>(&options);
  const auto* at = reinterpret_cast<const unsigned char*>(&(options.*field));
  return static_cast<std::size_t>(at - base) + sizeof(Field) <= options.struct_size;
}

// The status of the writer's failure, from the core's code and text.
kelo_status StatusOfWriting(const TZipContext& Ctx) {
  const std::string_view why = Ctx.LastErrorText;
  auto starts = [&](std::string_view phrase) { return why.substr(0, phrase.size()) == phrase; };
  if (Ctx.ResultCode == 99) return KELO_ERROR_CANCELLED;
  if (Ctx.ResultCode == 22) return KELO_ERROR_CALLBACK;
  if (starts(text::kCanNotCreateZipFile)) return KELO_ERROR_CREATE;
  if (starts(text::kCanNotOpen)) return KELO_ERROR_OPEN;
  if (starts(text::kErrorReading)) return KELO_ERROR_READ;
  if (starts(text::kErrorWriting) || starts(text::kCanNotRenameTempTo)) return KELO_ERROR_WRITE;
  if (starts(text::kCentralDirDamaged) || starts(text::kOverlappingEntries)) return KELO_ERROR_NOT_ZIP;
  return StatusOfResult(Ctx.ResultCode, why, KELO_ERROR_WRITE);
}

// A failure that leaves the archive unfit to go on with: it was the
// writing of the archive itself that failed.
bool BreaksTheArchive(const TZipContext& Ctx) {
  return std::string_view(Ctx.LastErrorText).substr(0, text::kErrorWriting.size()) ==
         text::kErrorWriting;
}

kelo_status Refused(const kelo_writer& writer, std::string_view what) {
  return FailCall(writer.State, KELO_ERROR_STATE, what,
                  writer.Phase == Phase::kCommitted
                      ? ": the writer has committed its archive"
                      : ": the writer failed before and can only be discarded");
}

// A name as the writer stores it: UTF-8, '\' taken as '/', at most 65 535
// bytes, not empty.
kelo_status StoredName(const kelo_writer& writer, std::string_view what, const char* name,
                       std::string& stored) {
  if (name == nullptr) return FailCall(writer.State, KELO_ERROR_ARGUMENT, what, ": no name (NULL)");
  stored = name;
  if (stored.empty() || stored.size() > kMaxNameBytes) {
    return FailCall(writer.State, KELO_ERROR_NAME, what,
                    stored.empty() ? ": an empty name" : ": a name longer than 65 535 bytes");
  }
  if (!IsValidUtf8(stored)) {
    return FailCall(writer.State, KELO_ERROR_NAME, what, ": the name is not UTF-8: ", stored);
  }
  std::replace(stored.begin(), stored.end(), '\\', '/');
  return KELO_OK;
}

// The options of an added entry, checked.
kelo_status EntryOptions(const kelo_writer& writer, std::string_view what,
                         const kelo_add_options* given, TEntryOptions& options) {
  options.UnixEverywhere = true;
  options.Utf8Names = true;
  if (given == nullptr) return KELO_OK;
  const kelo_add_options& o = *given;
  if (o.struct_size < sizeof(std::uint32_t)) {
    return FailCall(writer.State, KELO_ERROR_ARGUMENT, what,
                    ": options without their struct_size (kelo_add_options_init fills it)");
  }
  if (Has(o, &kelo_add_options::level)) {
    if (o.level < 0 || o.level > 3) {
      return FailCall(writer.State, KELO_ERROR_ARGUMENT, what, ": a level outside 0 to 3");
    }
    options.Level = o.level;
  }
  if (Has(o, &kelo_add_options::encryption)) {
    switch (o.encryption) {
      case KELO_ENCRYPTION_NONE:
        break;
      case KELO_ENCRYPTION_ZIPCRYPTO:
        options.Cipher = TEntryCipher::kTraditional;
        break;
      case KELO_ENCRYPTION_AES128:
        options.Cipher = TEntryCipher::kAes128;
        break;
      case KELO_ENCRYPTION_AES192:
        options.Cipher = TEntryCipher::kAes192;
        break;
      case KELO_ENCRYPTION_AES256:
        options.Cipher = TEntryCipher::kAes256;
        break;
      default:
        return FailCall(writer.State, KELO_ERROR_ARGUMENT, what, ": an unknown encryption");
    }
    if (o.encryption != KELO_ENCRYPTION_NONE) {
      const char* password = Has(o, &kelo_add_options::password) ? o.password : nullptr;
      if (password == nullptr || *password == '\0') {
        return FailCall(writer.State, KELO_ERROR_PASSWORD, what,
                        ": encryption asks for a password");
      }
      if (options.Cipher != TEntryCipher::kTraditional && !AesAvailable()) {
        return FailCall(writer.State, KELO_ERROR_UNSUPPORTED, what,
                        ": this build has no cryptography for AES");
      }
      options.Password = password;
    }
  }
  if (Has(o, &kelo_add_options::mtime) && o.has_mtime != 0) {
    options.HasModTime = true;
    options.ModTime = o.mtime;
  }
  if (Has(o, &kelo_add_options::unix_mode) && o.has_unix_mode != 0) {
    options.HasUnixMode = true;
    options.UnixMode = o.unix_mode;
  }
  if (Has(o, &kelo_add_options::comment_size) && o.comment_size > 0) {
    if (o.comment == nullptr) {
      return FailCall(writer.State, KELO_ERROR_ARGUMENT, what, ": a comment size with no comment");
    }
    if (o.comment_size > kMaxCommentBytes) {
      return FailCall(writer.State, KELO_ERROR_ARGUMENT, what,
                      ": an entry comment longer than 65 535 bytes");
    }
    options.Comment.assign(o.comment, o.comment_size);
  }
  return KELO_OK;
}

// An allocation that fails in the middle of writing leaves the archive in
// no known state: unless the operation comes to its end (either way), the
// writer is done with.
struct FailedUnlessDone {
  kelo_writer& writer;
  explicit FailedUnlessDone(kelo_writer& w) : writer(w) {}
  FailedUnlessDone(const FailedUnlessDone&) = delete;
  FailedUnlessDone& operator=(const FailedUnlessDone&) = delete;
  ~FailedUnlessDone() {
    if (std::uncaught_exceptions() > 0) writer.Phase = kelo_writer::TPhase::kFailed;
  }
};

// Wipes a password copy when the call ends.
struct Wiped {
  std::string& text;
  ~Wiped() { std::fill(text.begin(), text.end(), '\0'); }
};

// The start of an operation of the writer: the core's reset, with the
// counters of the writer's life.
void BeginOperation(kelo_writer& writer, std::uint64_t bytesToCome) {
  TZipContext& Ctx = writer.Ctx;
  BeginProgress(Ctx);
  Ctx.FilesDone = static_cast<std::int32_t>(writer.EntriesDone);
  Ctx.BytesDone = writer.BytesDone;
  Ctx.BytesTotal = writer.BytesDone + bytesToCome;
}

// What an entry that was written changes: its name held (an entry that had
// it is replaced), the counters.
void Hold(kelo_writer& writer, std::string name) {
  TZipContext& Ctx = writer.Ctx;
  const auto number = static_cast<std::uint32_t>(Ctx.WrittenEntries.size() - 1);
  writer.Names.push_back(std::move(name));
  const auto names = [&writer](std::uint32_t i) { return std::string_view(writer.Names[i]); };
  const std::uint32_t replaced = writer.Index.Replace(writer.Names[number], number, names);
  if (replaced != TNameIndex::kNone) Ctx.WrittenEntries[replaced].Dropped = true;
  ++writer.EntriesDone;
  writer.BytesDone = Ctx.BytesDone;
  Ctx.FilesDone = static_cast<std::int32_t>(writer.EntriesDone);
}

// The end of an operation that failed: its status and detail; the writer
// is done with when the archive itself could not be written.
kelo_status FailedOperation(kelo_writer& writer, std::string_view what) {
  TZipContext& Ctx = writer.Ctx;
  const kelo_status status = StatusOfWriting(Ctx);
  if (BreaksTheArchive(Ctx)) writer.Phase = Phase::kFailed;
  writer.BytesDone = std::min(writer.BytesDone, Ctx.BytesDone);
  return FailCall(writer.State, status, what, ": ", Ctx.LastErrorText);
}

// ---- Writers with workers ------------------------------------------------

// A failure while the workers had entries in hand: the writer is done with
// (the entries behind the failed one were added already), its workers stop.
kelo_status FailedWithWorkers(kelo_writer& writer, std::string_view what) {
  TZipContext& Ctx = writer.Ctx;
  const kelo_status status = StatusOfWriting(Ctx);
  writer.Phase = Phase::kFailed;
  writer.Workers.reset();
  writer.WaitingBytes = 0;
  return FailCall(writer.State, status, what, ": ", Ctx.LastErrorText);
}

// Writes the oldest waiting entry, waiting for its worker when it is still
// being made (the progress function and the cancel test go on meanwhile).
kelo_status WriteOldest(kelo_writer& writer, std::string_view what) {
  TZipContext& Ctx = writer.Ctx;
  std::unique_ptr<TAddJob> job = writer.Workers->TakeOldest(kPaceMilliseconds, [&Ctx] {
    ProgressCheckpoint(Ctx, 99);
    return Ctx.ResultCode == 0;
  });
  if (job == nullptr) return FailedWithWorkers(writer, what);
  writer.WaitingBytes -= std::min(writer.WaitingBytes, job->Source.Size);
  const Wiped wipe{job->Options.Password};
  if (job->CopyFrom != nullptr) {
    const TZFItem& entry = job->CopyFrom->EntryList[job->CopyIndex];
    CopyEntry(Ctx, *job->CopyFrom, entry, job->Renamed ? job->Name : std::string(), false);
    if (!job->Renamed) job->Name = std::string(entry.StoredName());
  } else if (job->ByWriter) {
    job->Source.LargestSize = UINT64_MAX;
    WriteAddedEntry(Ctx, job->Source, job->Name, job->Options, false);
  } else if (job->ResultCode == kNoMemoryCode) {
    throw std::bad_alloc();
  } else if (job->ResultCode != 0) {
    Ctx.ResultCode = job->ResultCode;
    Ctx.LastErrorText = job->ErrorText;
  } else {
    AppendProducedEntry(Ctx, job->Made);
    if (!job->Source.IsFolder) Ctx.BytesDone += job->SourceBytes;
  }
  if (Ctx.ResultCode != 0) return FailedWithWorkers(writer, what);
  Hold(writer, std::move(job->Name));
  return KELO_OK;
}

// Writes the waiting entries until `weight` more bytes fit the window (all
// of them for UINT64_MAX).
kelo_status MakeRoomFor(kelo_writer& writer, std::string_view what, std::uint64_t weight) {
  while (weight == UINT64_MAX ? !writer.Workers->Empty() : !writer.Workers->HasRoom(weight)) {
    if (const kelo_status status = WriteOldest(writer, what); status != KELO_OK) return status;
  }
  return KELO_OK;
}

// The workers the options ask for, made with the second entry: false when
// the writer has none (a thread count of 1, or one core), or none yet. The
// first entry is written at once on this thread, as without workers: a
// writer of one entry starts no thread, and a job of many loses no more
// than the time of one entry.
bool StartWorkers(kelo_writer& writer) {
  if (writer.Workers != nullptr) return true;
  if (writer.Threads == 1 || writer.Phase == Phase::kOpen) return false;
  const std::int32_t count = WorkerCount(writer.Threads, UINT64_MAX);
  if (count <= 1) {
    writer.Threads = 1;
    return false;
  }
  writer.Workers = std::make_unique<TWriterWorkers>(count, writer.Ctx.ArchiveName);
  return true;
}

// Queues an entry for the workers (or for the writer's own thread), after
// the oldest ones were written where the window is full.
kelo_status QueueEntry(kelo_writer& writer, std::string_view what, std::unique_ptr<TAddJob> job) {
  TZipContext& Ctx = writer.Ctx;
  writer.WaitingBytes += job->Source.Size;
  BeginOperation(writer, writer.WaitingBytes);
  const BusyScope busy(writer.State);
  const FailedUnlessDone guard(writer);
  if (const kelo_status status = MakeRoomFor(writer, what, job->Weight); status != KELO_OK) {
    return status;
  }
  writer.Phase = Phase::kWriting;
  writer.Workers->Push(std::move(job));
  ProgressAtEnd(Ctx);
  return KELO_OK;
}

// `kindOnWorker`: a path whose kind (file or folder) its worker finds.
kelo_status AddEntry(kelo_writer& writer, std::string_view what, const TEntrySource& source,
                     std::string name, TEntryOptions& options, bool kindOnWorker = false) {
  const Wiped wipe{options.Password};
  TZipContext& Ctx = writer.Ctx;
  if (StartWorkers(writer)) {
    const std::uint64_t largest = writer.Workers->LargestHeld();
    const bool memory = source.Path.empty();
    // A memory block too large to hold a copy of is written at once, once
    // the entries before it are: the caller's bytes are there now.
    if (!memory || source.IsFolder || source.Size <= largest) {
      auto job = std::make_unique<TAddJob>();
      job->Source = source;
      job->Name = std::move(name);
      job->Options = options;
      job->ByWriter = false;  // a file found too large is handed back by its worker
      job->KindOnWorker = kindOnWorker;
      if (memory && source.Size > 0) {
        job->Memory.assign(source.Data, source.Data + source.Size);
        job->Source.Data = job->Memory.data();
      }
      job->Source.LargestSize = largest;
      job->Weight = job->Memory.size() + job->Name.size();
      return QueueEntry(writer, what, std::move(job));
    }
    BeginOperation(writer, writer.WaitingBytes + source.Size);
    const BusyScope busy(writer.State);
    const FailedUnlessDone guard(writer);
    if (const kelo_status status = MakeRoomFor(writer, what, UINT64_MAX); status != KELO_OK) {
      return status;
    }
    WriteAddedEntry(Ctx, source, name, options, false);
    if (Ctx.ResultCode != 0) return FailedWithWorkers(writer, what);
    writer.Phase = Phase::kWriting;
    Hold(writer, std::move(name));
    ProgressAtEnd(Ctx);
    return KELO_OK;
  }
  BeginOperation(writer, source.IsFolder ? 0 : source.Size);
  const BusyScope busy(writer.State);
  const FailedUnlessDone guard(writer);
  WriteAddedEntry(Ctx, source, name, options, true);
  if (Ctx.ResultCode != 0) return FailedOperation(writer, what);
  writer.Phase = Phase::kWriting;
  Hold(writer, std::move(name));
  ProgressAtEnd(Ctx);
  return KELO_OK;
}

// The record made for a writer, with its work blocks.
kelo_status NewWriter(std::string_view what, kelo_writer** out,
                      std::unique_ptr<kelo_writer>& writer) {
  if (out == nullptr) return FailWithoutHandle(KELO_ERROR_ARGUMENT, what, ": no out-pointer (NULL)");
  *out = nullptr;
  try {
    writer = std::make_unique<kelo_writer>();
    writer->Lease = std::make_unique<WorkLease>(writer->Ctx, kStreamWork | kDeflateWork | kCentralWork);
  } catch (...) {
    return FailWithoutHandle(KELO_ERROR_NO_MEMORY, what, ": out of memory");
  }
  return KELO_OK;
}

}  // namespace

kelo_status WriterOpen(const char* path_utf8, kelo_writer** out) {
  constexpr std::string_view what = "kelo_writer_open";
  std::unique_ptr<kelo_writer> writer;
  if (const kelo_status status = NewWriter(what, out, writer); status != KELO_OK) return status;
  if (path_utf8 == nullptr || *path_utf8 == '\0') {
    return FailWithoutHandle(KELO_ERROR_ARGUMENT, what, ": no archive path");
  }
  try {
    TZipContext& Ctx = writer->Ctx;
    Ctx.ArchiveName = path_utf8;
    if (!BeginFileArchive(Ctx, PathText::kUtf8)) {
      const kelo_status status = StatusOfWriting(Ctx);
      const std::string why = Ctx.LastErrorText;
      AbandonArchive(Ctx);
      return FailWithoutHandle(status, what, std::string(": ") + why);
    }
  } catch (...) {
    AbandonArchive(writer->Ctx);
    return FailWithoutHandle(KELO_ERROR_NO_MEMORY, what, ": out of memory");
  }
  *out = writer.release();
  return KELO_OK;
}

kelo_status WriterOpenMemory(kelo_writer** out) {
  constexpr std::string_view what = "kelo_writer_open_memory";
  std::unique_ptr<kelo_writer> writer;
  if (const kelo_status status = NewWriter(what, out, writer); status != KELO_OK) return status;
  writer->Memory = true;
  BeginMemoryArchive(writer->Ctx);
  *out = writer.release();
  return KELO_OK;
}

void WriterOptionsInit(kelo_writer_options* options) {
  if (options == nullptr) return;
  *options = kelo_writer_options{};
  options->struct_size = sizeof *options;
  options->threads = 1;
}

kelo_status WriterSetOptions(kelo_writer* writer, const kelo_writer_options* options) {
  constexpr std::string_view what = "kelo_writer_set_options";
  return HandleCall(writer, what, [&](kelo_writer& w) -> kelo_status {
    if (w.Phase != Phase::kOpen) {
      return w.Phase == Phase::kWriting
                 ? FailCall(w.State, KELO_ERROR_STATE, what, ": entries were added already")
                 : Refused(w, what);
    }
    kelo_writer_options o;
    WriterOptionsInit(&o);
    if (options != nullptr) {
      if (options->struct_size < sizeof(std::uint32_t)) {
        return FailCall(w.State, KELO_ERROR_ARGUMENT, what,
                        ": options without their struct_size (kelo_writer_options_init fills it)");
      }
      if (Has(*options, &kelo_writer_options::threads)) o.threads = options->threads;
      if (Has(*options, &kelo_writer_options::progress_user)) {
        o.progress = options->progress;
        o.progress_user = options->progress_user;
      }
    }
    if (o.threads < 0) return FailCall(w.State, KELO_ERROR_ARGUMENT, what, ": threads below 0");
    // Any number of threads is taken (the archive is the same whatever the
    // count); the workers are made with the first entry.
    w.Threads = o.threads;
    w.Ctx.HandleProgress = o.progress;
    w.Ctx.HandleProgressUser = o.progress_user;
    return KELO_OK;
  });
}

void AddOptionsInit(kelo_add_options* options) {
  if (options == nullptr) return;
  *options = kelo_add_options{};
  options->struct_size = sizeof *options;
  options->level = 2;
  options->encryption = KELO_ENCRYPTION_NONE;
}

kelo_status WriterAddFile(kelo_writer* writer, const char* source_path_utf8,
                          const char* name_utf8, const kelo_add_options* options) {
  constexpr std::string_view what = "kelo_writer_add_file";
  return HandleCall(writer, what, [&](kelo_writer& w) -> kelo_status {
    if (w.Phase == Phase::kCommitted || w.Phase == Phase::kFailed) return Refused(w, what);
    if (source_path_utf8 == nullptr || *source_path_utf8 == '\0') {
      return FailCall(w.State, KELO_ERROR_ARGUMENT, what, ": no source path");
    }
    std::string name;
    if (const kelo_status status = StoredName(w, what, name_utf8, name); status != KELO_OK) {
      return status;
    }
    TEntryOptions entry;
    if (const kelo_status status = EntryOptions(w, what, options, entry); status != KELO_OK) {
      return status;
    }
    TEntrySource source;
    source.Path = source_path_utf8;
    source.Text = PathText::kUtf8;
    // Without workers the file is opened here, once: the open handle tells
    // its size (what the progress function will see), time and mode, and
    // the writing reads from it. Only regular files open (a FIFO without
    // waiting for a writer); anything else is looked at by path: a folder,
    // or a source the writing refuses with its reason. With workers, the
    // worker opens the source and finds its kind (a folder's name gets its
    // '/' there); only a name that ends in '/' needs the kind here, to be
    // refused for a file.
    FileHandle opened = kNoFile;
    const bool workers = StartWorkers(w);
    if (workers && name.back() != '/') {
      return AddEntry(w, what, source, std::move(name), entry, true);
    }
    if (!workers) opened = OsOpenForReading(source.Path, source.Text, &source.Status);
    const struct ClosedUnlessTaken {
      FileHandle& file;
      ~ClosedUnlessTaken() {
        if (file != kNoFile) OsClose(file);
      }
    } closed{opened};
    if (opened != kNoFile) {
      source.Opened = &opened;
      source.Size = source.Status.Size;
    } else {
      const std::uint32_t attributes = OsGetAttributes(source.Path, source.Text);
      if (attributes == kNoAttributes) {
        FailWithReason(w.Ctx, 11, text::kCanNotOpen, source.Path, text::kSpaceBang);
        return FailCall(w.State, KELO_ERROR_OPEN, what, ": ", w.Ctx.LastErrorText);
      }
      source.IsFolder = (attributes & kAttrFolder) != 0;
    }
    if (source.IsFolder && name.back() != '/') name += '/';
    if (!source.IsFolder && name.back() == '/') {
      return FailCall(w.State, KELO_ERROR_NAME, what, ": a file under a folder's name: ", name);
    }
    return AddEntry(w, what, source, std::move(name), entry);
  });
}

kelo_status WriterAddMemory(kelo_writer* writer, const char* name_utf8, const void* data,
                            std::uint64_t size, const kelo_add_options* options) {
  constexpr std::string_view what = "kelo_writer_add_memory";
  return HandleCall(writer, what, [&](kelo_writer& w) -> kelo_status {
    if (w.Phase == Phase::kCommitted || w.Phase == Phase::kFailed) return Refused(w, what);
    if (data == nullptr && size > 0) {
      return FailCall(w.State, KELO_ERROR_ARGUMENT, what, ": no data (NULL)");
    }
    if (size > static_cast<std::uint64_t>(PTRDIFF_MAX)) {
      return FailCall(w.State, KELO_ERROR_ARGUMENT, what, ": a size larger than memory");
    }
    std::string name;
    if (const kelo_status status = StoredName(w, what, name_utf8, name); status != KELO_OK) {
      return status;
    }
    TEntryOptions entry;
    if (const kelo_status status = EntryOptions(w, what, options, entry); status != KELO_OK) {
      return status;
    }
    TEntrySource source;
    source.IsFolder = name.back() == '/';
    if (source.IsFolder && size > 0) {
      return FailCall(w.State, KELO_ERROR_ARGUMENT, what, ": a folder holds no data: ", name);
    }
    source.Data = static_cast<const std::uint8_t*>(data);
    source.Size = size;
    return AddEntry(w, what, source, std::move(name), entry);
  });
}

kelo_status WriterCopyEntry(kelo_writer* writer, TZipContext& from, std::uint64_t index,
                            const char* name_utf8, const char* what) {
  return HandleCall(writer, what, [&](kelo_writer& w) -> kelo_status {
    if (w.Phase == Phase::kCommitted || w.Phase == Phase::kFailed) return Refused(w, what);
    if (index >= from.EntryList.size()) {
      return FailCall(w.State, KELO_ERROR_ARGUMENT, what, ": an index past the last entry");
    }
    const TZFItem& entry = from.EntryList[static_cast<std::size_t>(index)];
    // Entries that share bytes with others are refused, as the update of
    // the exports refuses their archive: a copy would multiply the bytes.
    if (entry.Overlaps) {
      return FailCall(w.State, KELO_ERROR_NOT_ZIP, what,
                      ": \"" + std::string(entry.StoredName()) + "\": ",
                      text::kOverlappingEntries);
    }
    std::string name;
    if (name_utf8 != nullptr) {
      if (const kelo_status status = StoredName(w, what, name_utf8, name); status != KELO_OK) {
        return status;
      }
      // A folder stays a folder under its new name, a file a file.
      const std::string_view old = entry.StoredName();
      const bool folder = !old.empty() && (old.back() == '/' || old.back() == '\\');
      if (folder && name.back() != '/') name += '/';
      if (!folder && name.back() == '/') {
        return FailCall(w.State, KELO_ERROR_NAME, what, ": a file under a folder's name: ", name);
      }
      if (name.size() > kMaxNameBytes) {
        return FailCall(w.State, KELO_ERROR_NAME, what, ": a name longer than 65 535 bytes");
      }
    }
    TZipContext& Ctx = w.Ctx;
    if (StartWorkers(w)) {
      // Copied by the writer's thread when its turn comes.
      auto job = std::make_unique<TAddJob>();
      job->ByWriter = true;
      job->CopyFrom = &from;
      job->CopyIndex = static_cast<std::size_t>(index);
      job->Renamed = !name.empty();
      job->Name = std::move(name);
      job->Weight = job->Name.size();
      return QueueEntry(w, what, std::move(job));
    }
    BeginOperation(w, 0);
    const BusyScope busy(w.State);
    const FailedUnlessDone guard(w);
    CopyEntry(Ctx, from, entry, name, true);
    if (Ctx.ResultCode != 0) {
      // What the entry wrote goes: the archive as it was before it.
      return FailedOperation(w, what);
    }
    w.Phase = Phase::kWriting;
    Hold(w, name.empty() ? std::string(entry.StoredName()) : std::move(name));
    ProgressAtEnd(Ctx);
    return KELO_OK;
  });
}

kelo_status WriterCopyArchiveEntry(kelo_writer* writer, kelo_archive* from, std::uint64_t index,
                                   bool rename, const char* name_utf8, const char* what) {
  const kelo_status held = HandleCall(writer, what, [&](kelo_writer& w) -> kelo_status {
    if (from == nullptr) return FailCall(w.State, KELO_ERROR_ARGUMENT, what, ": no archive (NULL)");
    if (rename && name_utf8 == nullptr) {
      return FailCall(w.State, KELO_ERROR_ARGUMENT, what, ": no name (NULL)");
    }
    if (from->State.Busy) {
      return FailCall(w.State, KELO_ERROR_STATE, what,
                      ": the archive is running an operation that calls back into the host");
    }
    if (w.Phase == Phase::kCommitted || w.Phase == Phase::kFailed) return Refused(w, what);
    if (std::find(w.Sources.begin(), w.Sources.end(), from) == w.Sources.end()) {
      w.Sources.push_back(from);
      RetainArchive(*from);
    }
    return KELO_OK;
  });
  if (held != KELO_OK) return held;
  return WriterCopyEntry(writer, ArchiveRecord(*from), index, rename ? name_utf8 : nullptr, what);
}

kelo_status WriterSetComment(kelo_writer* writer, const char* comment, std::uint64_t size) {
  constexpr std::string_view what = "kelo_writer_set_comment";
  return HandleCall(writer, what, [&](kelo_writer& w) -> kelo_status {
    if (w.Phase == Phase::kCommitted || w.Phase == Phase::kFailed) return Refused(w, what);
    if (comment == nullptr && size > 0) {
      return FailCall(w.State, KELO_ERROR_ARGUMENT, what, ": no comment (NULL)");
    }
    if (size > kMaxCommentBytes) {
      return FailCall(w.State, KELO_ERROR_ARGUMENT, what,
                      ": an archive comment longer than 65 535 bytes");
    }
    w.Ctx.WriterComment.assign(comment != nullptr ? comment : "", static_cast<std::size_t>(size));
    return KELO_OK;
  });
}

kelo_status WriterCommit(kelo_writer* writer, const void** memory, std::uint64_t* size) {
  constexpr std::string_view what = "kelo_writer_commit";
  return HandleCall(writer, what, [&](kelo_writer& w) -> kelo_status {
    if (w.Phase == Phase::kCommitted || w.Phase == Phase::kFailed) return Refused(w, what);
    if (w.Memory && (memory == nullptr || size == nullptr)) {
      return FailCall(w.State, KELO_ERROR_ARGUMENT, what,
                      ": a memory writer hands its archive out through memory and size");
    }
    if (memory != nullptr) *memory = nullptr;
    if (size != nullptr) *size = 0;
    TZipContext& Ctx = w.Ctx;
    BeginOperation(w, w.WaitingBytes);
    const BusyScope busy(w.State);
    const FailedUnlessDone guard(w);
    // The entries still waiting for the workers first.
    if (w.Workers != nullptr) {
      if (const kelo_status status = MakeRoomFor(w, what, UINT64_MAX); status != KELO_OK) {
        AbandonArchive(Ctx);
        return status;
      }
      w.Workers.reset();
    }
    // After a failure here nothing is in place, and the writer is done.
    FinishArchive(Ctx);
    if (Ctx.ResultCode == 0 && !w.Memory) PutArchiveInPlace(Ctx);
    if (Ctx.ResultCode != 0) {
      const kelo_status status = StatusOfWriting(Ctx);
      w.Phase = Phase::kFailed;
      const std::string why = Ctx.LastErrorText;
      AbandonArchive(Ctx);
      return FailCall(w.State, status, what, ": ", why);
    }
    w.Phase = Phase::kCommitted;
    ProgressAtEnd(Ctx);
    if (w.Memory) {
      *memory = Ctx.OutputBytes.data();
      *size = Ctx.OutputBytes.size();
    }
    return KELO_OK;
  });
}

void WriterDiscard(kelo_writer* writer) {
  if (writer == nullptr) return;
  // From inside one of its own callbacks the writer stays: the running
  // operation still needs it.
  if (writer->State.Busy) return;
  writer->Workers.reset();
  if (writer->Phase != Phase::kCommitted) AbandonArchive(writer->Ctx);
  const std::vector<kelo_archive*> sources = std::move(writer->Sources);
  delete writer;
  // The archives copied from go when nothing else holds them.
  for (kelo_archive* source : sources) ReleaseArchive(source);
}

const char* WriterDetail(const kelo_writer* writer) {
  return writer != nullptr ? writer->State.Detail.c_str() : "";
}

void WriterCancel(kelo_writer* writer) {
  if (writer != nullptr) writer->Ctx.CancelFlag.store(1, std::memory_order_relaxed);
}

}  // namespace kelo::api
