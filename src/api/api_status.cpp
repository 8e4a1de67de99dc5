#include "api/api_status.h"

#include "context/results.h"
#include "extract/entry_decoding.h"

namespace kelo::api {
namespace {

// The thread's last detail. A handle's detail belongs to the handle; this
// one to whichever call on the thread failed last.
thread_local std::string LastDetailText;

void Assign(std::string& text, std::string_view first, std::string_view second,
            std::string_view third) noexcept {
  try {
    text.assign(first).append(second).append(third);
  } catch (...) {
    // No memory for the whole text: what fits in what the string holds.
    text.clear();
  }
}

}  // namespace

const char* StatusText(kelo_status status) {
  switch (status) {
    case KELO_OK: return "success";
    case KELO_ERROR_ARGUMENT: return "invalid argument";
    case KELO_ERROR_NO_MEMORY: return "out of memory";
    case KELO_ERROR_OPEN: return "cannot open the file";
    case KELO_ERROR_READ: return "cannot read the file";
    case KELO_ERROR_WRITE: return "cannot write the file";
    case KELO_ERROR_CREATE: return "cannot create the file or folder";
    case KELO_ERROR_NOT_ZIP: return "not a ZIP archive, or its structure is damaged";
    case KELO_ERROR_DAMAGED: return "the entry's data is damaged";
    case KELO_ERROR_UNSUPPORTED: return "compression method or encryption not supported";
    case KELO_ERROR_PASSWORD: return "wrong or missing password";
    case KELO_ERROR_NOT_FOUND: return "no entry of that name";
    case KELO_ERROR_BUFFER: return "the buffer is too small for the entry";
    case KELO_ERROR_EXISTS: return "the file exists";
    case KELO_ERROR_NAME: return "the name cannot be stored or created";
    case KELO_ERROR_CANCELLED: return "cancelled";
    case KELO_ERROR_CALLBACK: return "a callback failed";
    case KELO_ERROR_STATE: return "not possible in this state";
    case KELO_ERROR_SKIPPED: return "some entries were skipped";
    default: return "unknown status";
  }
}

kelo_status StatusOfResult(std::int32_t resultCode, std::string_view errorText,
                           kelo_status fallback) {
  switch (resultCode) {
    case 0: return KELO_OK;
    case 1: return KELO_ERROR_NOT_ZIP;
    case 2: return KELO_ERROR_UNSUPPORTED;
    // Code 3 is a read failure and a cancelled extraction alike; the text
    // of a cancel is always exactly the same.
    case 3: return errorText == text::kUserBreak ? KELO_ERROR_CANCELLED : KELO_ERROR_READ;
    case 4: return KELO_ERROR_OPEN;
    // Code 5 is a write failure, and a decoder (or an AES cipher) that
    // could not have its memory, told apart by its text.
    case 5:
      return errorText.starts_with(kNoMemoryToDecode) ? KELO_ERROR_NO_MEMORY : KELO_ERROR_WRITE;
    case 6: return KELO_ERROR_CREATE;
    case 22: return KELO_ERROR_CALLBACK;
    case 99: return KELO_ERROR_CANCELLED;
    default: return fallback;
  }
}

const char* LastDetail() { return LastDetailText.c_str(); }

kelo_status FailCall(const THandleState& handle, kelo_status status, std::string_view first,
                     std::string_view second, std::string_view third) noexcept {
  Assign(handle.Detail, first, second, third);
  Assign(LastDetailText, handle.Detail, {}, {});
  return status;
}

kelo_status FailWithoutHandle(kelo_status status, std::string_view first,
                              std::string_view second) noexcept {
  Assign(LastDetailText, first, second, {});
  return status;
}

}  // namespace kelo::api
