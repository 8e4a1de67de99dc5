// Result reporting: the one failure idiom of the library and its fixed texts.
//
// A failing step calls Fail(Ctx, code, pieces...), which sets ResultCode and
// LastErrorText together; every caller tests ResultCode after each step that
// can fail and returns at once. The first failure ends the operation.
//
// Owns: ResultCode, LastErrorText, OperResults (with their writers in the
// catalogue, extraction and the writer). Used by: every subsystem.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

struct TZipContext;

// The library's texts, exactly as it has always worded them: blanks before
// "!" included. A name is inserted between a phrase and its closing piece.
namespace text {
inline constexpr std::string_view kNotZipFile =
    "This is not a ZIP file or the structure of ZIP file is damaged!";
inline constexpr std::string_view kCentralDirDamaged =
    "The structure of central directory is damaged!";
inline constexpr std::string_view kLocalHeaderDamaged =
    "The structure of local file header is damaged!";
inline constexpr std::string_view kZipDamaged = "The structure of ZIP file is damaged!";
inline constexpr std::string_view kOverlappingEntries =
    "Overlapping entries: the structure of ZIP file is damaged!";
inline constexpr std::string_view kOldMethod = " is compressed with not supported old method!";
inline constexpr std::string_view kErrorReading = "Error reading from file ";
inline constexpr std::string_view kErrorWriting = "Error writing to file ";
inline constexpr std::string_view kCanNotOpen = "Can not open file ";
inline constexpr std::string_view kErrorCreating = "Error creating file ";
inline constexpr std::string_view kFile = "File ";
inline constexpr std::string_view kAlreadyExists = " already exists!";
inline constexpr std::string_view kCanNotCreateZip = "Can not create new zip file !";
inline constexpr std::string_view kCanNotCreateZipFile = "Can not create new zip file ";
inline constexpr std::string_view kCanNotDeleteTemp = "Can not delete the temporary file ";
inline constexpr std::string_view kCanNotRenameTemp = "Can not rename the temporary file ";
inline constexpr std::string_view kCanNotRenameTempTo = "Can not rename the temporary file to ";
inline constexpr std::string_view kCanNotOpenUpdated = "Can not open the updated zip file ";
inline constexpr std::string_view kCallbackError = "Error in runtime info function";
inline constexpr std::string_view kUserBreak = "User break!";
// zSetEncryption's refusals, worded as the texts above.
inline constexpr std::string_view kUnknownCipher = "Unknown cipher ";
inline constexpr std::string_view kAesNotAvailable = "AES encryption is not available!";
inline constexpr std::string_view kSpaceBang = " !";  // closes most texts that carry a name
inline constexpr std::string_view kBang = "!";
}  // namespace text

// Sets ResultCode to `code` and LastErrorText to the pieces joined.
void Fail(TZipContext& Ctx, std::int32_t code, std::string_view first, std::string_view second = {},
          std::string_view third = {});

// The same, followed by the operating system's reason for the failure of
// the platform call just made, as " (reason)" (nothing when it gave none):
// called right after that call, before any other can change the reason.
void FailWithReason(TZipContext& Ctx, std::int32_t code, std::string_view first,
                    std::string_view second = {}, std::string_view third = {});

// ResultCode 0 and LastErrorText empty: the reset at the start of an operation.
void ResetResult(TZipContext& Ctx);

// The result lines of an operation, one per file handled: what
// zGetLastOperResult hands out. The texts lie end to end, each with its
// terminating zero, in blocks that never move, and each line is found by its
// start. A line costs its bytes, its zero and one pointer, however many there
// are (no allocation per line), and the text of a line stays where it is
// while later lines are added: a pointer to it is good until the lines are
// cleared or replaced.
class TResultLines {
 public:
  constexpr TResultLines() = default;
  TResultLines(std::initializer_list<std::string_view> lines) { Assign(lines); }
  TResultLines(const TResultLines& other) { CopyFrom(other); }
  TResultLines& operator=(const TResultLines& other) {
    if (this != &other) CopyFrom(other);
    return *this;
  }
  TResultLines(TResultLines&& other) noexcept { Take(other); }
  TResultLines& operator=(TResultLines&& other) noexcept {
    if (this != &other) Take(other);
    return *this;
  }
  TResultLines& operator=(std::initializer_list<std::string_view> lines) {
    Assign(lines);
    return *this;
  }

  std::size_t size() const { return starts_.size(); }
  bool empty() const { return starts_.empty(); }
  // Line `index` (< size()), zero-terminated.
  const char* Line(std::size_t index) const { return starts_[index]; }
  std::string_view operator[](std::size_t index) const;

  // Adds the line `first` followed by `second`; a zero byte in them ends
  // the line there, as it would end the text the host reads.
  void push_back(std::string_view first, std::string_view second = {});
  // Every line gone; the memory of a large list is given back.
  void clear();
  // Every line gone and all the memory with them.
  void shrink_to_fit();
  // The lines as separate strings (for tests and diagnostics).
  std::vector<std::string> Copy() const;

 private:
  void Assign(std::initializer_list<std::string_view> lines);
  void CopyFrom(const TResultLines& other);
  void Take(TResultLines& other) noexcept;
  // Room for `bytes` more bytes behind the last line: the current block's
  // rest, or a new block.
  char* Reserve(std::size_t bytes);

  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<const char*> starts_;
  char* free_ = nullptr;   // the next free byte of the last block
  std::size_t left_ = 0;   // bytes free behind it
  std::size_t nextBlock_ = 0;  // the size of the block made next
  std::size_t firstBlockBytes_ = 0;
};

}  // namespace kelo
