// How an entry's stored name becomes the name of its file on disk.
//
// The exports hand out names exactly as stored; only the file an extraction
// creates is named from what the archive means by those bytes:
//   - a name with flag bit 11 is UTF-8;
//   - an Info-ZIP Unicode Path extra field (0x7075) whose CRC matches the
//     stored name gives the UTF-8 name in its place;
//   - any other name is in the code page of the system that wrote it: on
//     Windows the ANSI code page, as this library's own archives and its
//     hosts' store them; on Linux code page 437, the one DOS tools used
//     (and Python's zipfile reads such names in), unless the name is
//     well-formed UTF-8, as Linux tools store names without the flag.
//
// Called by: the catalogue (the extra field), entry output (the disk name),
// the writer (the flag). Calls: the CRC-32.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "catalogue/zip_records.h"
#include "context/platform.h"

namespace kelo {

// Whether every byte is below 0x80.
bool IsPlainAscii(std::string_view text);
// Whether the bytes are well-formed UTF-8: shortest forms only, no
// surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text);
// The bytes read as code page 437, in UTF-8 (bytes below 0x80 stay).
std::string Cp437ToUtf8(std::string_view text);

// The UTF-8 name of a Unicode Path field in the extra field `extra`, when
// there is one of version 1 whose CRC-32 is that of `storedName` and whose
// name is well-formed UTF-8 without a zero byte; empty otherwise. A block
// cut by the end of the field ends the search.
std::string_view UnicodePathName(const std::uint8_t* extra, std::int32_t length,
                                 std::string_view storedName);

// The name a file gets on disk, and how the system calls are to read it.
struct DiskName {
  std::string name;
  PathText text = PathText::kNative;
};

// The disk name of an entry of `storedName`, general purpose `flags` and
// Unicode Path name `unicodePath` (empty when it has none), on the system
// the library runs on:
//   Linux:   the Unicode Path name; else the stored bytes of a flagged name,
//            well-formed or not (nothing is dropped, so no two names fall
//            together), or of an unflagged one that is well-formed UTF-8;
//            else the stored name read as code page 437.
//   Windows: the Unicode Path name, or a flagged name that is well-formed
//            UTF-8, through the wide calls; any other name as stored, through
//            the ANSI calls.
// The sanitising of output names applies to the result as to any name.
DiskName DiskNameOf(std::string_view storedName, std::uint16_t flags, std::string_view unicodePath);

// Whether DiskNameOf gives the stored name itself (its bytes unchanged),
// with `text` set to how it reads the name either way: extraction then
// makes the disk name from the stored one without a copy of its own.
bool DiskNameIsStored(std::string_view storedName, std::uint16_t flags,
                      std::string_view unicodePath, PathText& text);

// The flags the writer gives an entry of `storedName`: on Linux, where names
// are UTF-8, kFlagUtf8Name for a name that is well-formed UTF-8 and not
// plain ASCII, so that every tool reads it right; on Windows none, since
// names there are stored in the ANSI code page.
std::uint16_t WrittenNameFlags(std::string_view storedName);

// The Unicode Path extra field (0x7075, version 1, the CRC-32 of the stored
// name, the name) that the writer puts beside a flagged name that is
// well-formed UTF-8 and not plain ASCII: tools that take names of a DOS
// host in its code page whatever the flag says (Debian's unzip does) read
// the UTF-8 name there. Empty for every other name, and for a name too
// long for an extra field of at most `room` bytes.
std::string WrittenUnicodePathField(std::string_view storedName, std::uint16_t flags,
                                    std::size_t room);

}  // namespace kelo
