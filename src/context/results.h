// Result reporting: the one failure idiom of the library and its fixed texts.
//
// A failing step calls Fail(Ctx, code, pieces...), which sets ResultCode and
// LastErrorText together; every caller tests ResultCode after each step that
// can fail and returns at once. The first failure ends the operation.
//
// Owns: ResultCode, LastErrorText, OperResults (with their writers in the
// catalogue, extraction and the writer). Used by: every subsystem.
#pragma once

#include <cstdint>
#include <string_view>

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

}  // namespace kelo
