// The commands of the tool, each given its command line (the words after
// the command's name, already read as options and operands).
#pragma once

#include "command_line.h"

namespace kelo_tool {

int RunList(const CommandLine& line);
int RunExtract(const CommandLine& line, bool testOnly);
int RunAdd(const CommandLine& line);
int RunCat(const CommandLine& line);
int RunDelete(const CommandLine& line);

}  // namespace kelo_tool
