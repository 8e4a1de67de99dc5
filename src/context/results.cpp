// The failure idiom: ResultCode and LastErrorText are always set together.
#include "context/results.h"

#include <algorithm>
#include <cstring>

#include "context/context.h"

namespace kelo {

void Fail(TZipContext& Ctx, std::int32_t code, std::string_view first, std::string_view second,
          std::string_view third) {
  Ctx.ResultCode = code;
  std::string& text = Ctx.LastErrorText;
  text.clear();
  text.reserve(first.size() + second.size() + third.size());
  text.append(first).append(second).append(third);
}

void FailWithReason(TZipContext& Ctx, std::int32_t code, std::string_view first,
                    std::string_view second, std::string_view third) {
  const std::string reason = OsLastErrorText();
  Fail(Ctx, code, first, second, third);
  if (!reason.empty()) Ctx.LastErrorText.append(" (").append(reason).append(")");
}

void ResetResult(TZipContext& Ctx) {
  Ctx.ResultCode = 0;
  Ctx.LastErrorText.clear();
}

namespace {

// Blocks start small, so that a handful of lines costs little, and grow to
// a size at which their allocations no longer count; a line longer than a
// block gets a block of its own size.
constexpr std::size_t kFirstBlockBytes = 1024;
constexpr std::size_t kLargestBlockBytes = std::size_t{1} << 20;
// A list of up to this many lines keeps its index over a clear: operations
// that handle a few files each allocate nothing for them.
constexpr std::size_t kKeptStarts = 4096;

}  // namespace

std::string_view TResultLines::operator[](std::size_t index) const {
  return std::string_view(starts_[index]);
}

char* TResultLines::Reserve(std::size_t bytes) {
  if (bytes <= left_) return free_;
  if (nextBlock_ == 0) nextBlock_ = kFirstBlockBytes;
  const std::size_t size = std::max(bytes, nextBlock_);
  blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
  if (blocks_.size() == 1) firstBlockBytes_ = size;
  if (nextBlock_ < kLargestBlockBytes) nextBlock_ *= 2;
  free_ = blocks_.back().get();
  left_ = size;
  return free_;
}

void TResultLines::push_back(std::string_view first, std::string_view second) {
  const std::size_t cut = first.find('\0');
  if (cut != std::string_view::npos) {
    first = first.substr(0, cut);
    second = {};
  } else {
    second = second.substr(0, std::min(second.find('\0'), second.size()));
  }
  const std::size_t bytes = first.size() + second.size() + 1;
  // The index grows first: when that throws, nothing was taken.
  if (starts_.size() == starts_.capacity()) starts_.reserve(std::max<std::size_t>(16, 2 * starts_.size()));
  char* line = Reserve(bytes);
  if (!first.empty()) std::memcpy(line, first.data(), first.size());
  if (!second.empty()) std::memcpy(line + first.size(), second.data(), second.size());
  line[bytes - 1] = '\0';
  free_ += bytes;
  left_ -= bytes;
  starts_.push_back(line);
}

void TResultLines::clear() {
  starts_.clear();
  if (starts_.capacity() > kKeptStarts) starts_.shrink_to_fit();
  // The first block stays for the next lines when it is of the usual first
  // size (a long first line makes it larger).
  if (blocks_.empty() || firstBlockBytes_ != kFirstBlockBytes) {
    blocks_.clear();
    free_ = nullptr;
    left_ = 0;
    nextBlock_ = 0;
    return;
  }
  blocks_.erase(blocks_.begin() + 1, blocks_.end());
  free_ = blocks_.front().get();
  left_ = kFirstBlockBytes;
  nextBlock_ = 2 * kFirstBlockBytes;
}

void TResultLines::shrink_to_fit() {
  starts_.clear();
  starts_.shrink_to_fit();
  blocks_.clear();
  blocks_.shrink_to_fit();
  firstBlockBytes_ = 0;
  free_ = nullptr;
  left_ = 0;
  nextBlock_ = 0;
}

std::vector<std::string> TResultLines::Copy() const {
  std::vector<std::string> lines;
  lines.reserve(starts_.size());
  for (const char* start : starts_) lines.emplace_back(start);
  return lines;
}

void TResultLines::Assign(std::initializer_list<std::string_view> lines) {
  clear();
  for (const std::string_view line : lines) push_back(line);
}

void TResultLines::Take(TResultLines& other) noexcept {
  blocks_ = std::move(other.blocks_);
  starts_ = std::move(other.starts_);
  free_ = other.free_;
  left_ = other.left_;
  nextBlock_ = other.nextBlock_;
  firstBlockBytes_ = other.firstBlockBytes_;
  other.blocks_.clear();
  other.starts_.clear();
  other.free_ = nullptr;
  other.left_ = 0;
  other.nextBlock_ = 0;
  other.firstBlockBytes_ = 0;
}

void TResultLines::CopyFrom(const TResultLines& other) {
  clear();
  for (const char* start : other.starts_) push_back(start);
}

}  // namespace kelo
