// Output names: what an extraction makes of a stored name and of the
// destination folder, so that no entry can reach a place outside that folder
// on the system the library runs on.
//
// The rules for Windows names (streams, devices, trimmed dots and blanks,
// characters its file systems refuse) are chosen at compile time: on POSIX
// those names are ordinary and stay as they are.
//
// Called by: the extraction driver (the destination), entry output (the
// stored name, the parents of the folders it makes). Calls: nothing.
#pragma once

#include <string>
#include <string_view>

#include "context/platform.h"

namespace kelo {

// The stored name made safe for output, with backslashes. On every system:
// the name ends at a zero byte; leading separators, drive prefixes ("C:"),
// the "?" of a device prefix ("\\?\") and "." and ".." parts are dropped
// at its front, again and again until none is left, and every other
// component made only of dots and blanks goes. On Windows also: ':' and the
// other characters that Windows names cannot hold (control bytes and
// < > " | ? *) become '_', trailing dots and blanks are dropped, and a
// device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9, CONIN$, CONOUT$, with or
// without an extension; COM and LPT also with a superscript 1, 2 or 3) gets a
// '_' in front. Device names are recognised in the characters the name
// means: `text` says how its bytes are read (the ANSI code page, or UTF-8
// for a name that is created through the wide calls). A trailing separator
// (a folder entry) is kept. The result is empty when nothing is left.
std::string SafeStoredName(const std::string& storedName, PathText text = PathText::kNative);
// The same into `safe`, whose memory is used again: the extraction of many
// entries makes each name without an allocation of its own.
void SafeStoredNameInto(std::string_view storedName, PathText text, std::string& safe);

// The destination folder as the host named it (null is empty), ending with
// a separator unless it is empty, so that it is a folder and not a prefix
// of sibling names. On Windows a bare drive ("D:", the current folder of
// that drive) stays as it is.
std::string DestinationFolder(const char* destFolder);

// A drive and its colon ("D:"): on Windows a folder that is never made (it
// is there or it is not); on POSIX an ordinary name, so always false there.
bool IsBareDrive(const std::string& folder);

// The parent of a folder path, as folders are made one by one: the path up
// to and including its last separator, on Windows also up to a drive's
// colon ("D:x" has the parent "D:"); empty when it has neither. On POSIX a
// colon is an ordinary character ("a:b" is one folder).
std::string ParentFolder(const std::string& folder);
// The length of ParentFolder(folder), which is a prefix of it.
std::size_t ParentFolderLength(std::string_view folder);

}  // namespace kelo
