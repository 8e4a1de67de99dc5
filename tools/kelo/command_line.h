// The command line as zip and unzip users write it: options anywhere among
// the operands, single-letter options bundled ("-ov") and values attached
// or separate ("-l1", "-l 1"), a few options of whole words ("--encryption
// aes128", "--encryption=aes128"), "--" ending the options, "--help" (or
// "-h") anywhere asking for the command's help.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo_tool {

struct CommandLine {
  std::vector<std::pair<char, std::string>> options;  // in the order given
  // Options of more than one letter ("--encryption aes128"), in the order
  // given.
  std::vector<std::pair<std::string, std::string>> named;
  std::vector<std::string> operands;
  bool help = false;

  bool Has(char letter) const;
  // The values of every -letter, in order.
  std::vector<std::string> Values(char letter) const;
  // The value of the last -letter ("" when none).
  std::string Last(char letter) const;
  bool Has(std::string_view name) const;
  // The value of the last --name ("" when none).
  std::string Last(std::string_view name) const;
};

// Reads `args` (the words after the command) for a command whose options
// are `letters`, each followed by ':' when it takes a value ("d:ojp:vqx:"),
// and `names`, options of whole words given with two dashes, each followed
// by ':' when it takes a value ("encryption:"; several separated by
// commas). A named option's value is attached with '=' or is the next
// word. On a usage error, `problem` says what is wrong and the result is
// false.
bool ParseCommandLine(const char* letters, const char* names,
                      const std::vector<std::string>& args, CommandLine& line,
                      std::string& problem);

// A usage error: one line naming the problem and where help is, on
// standard error; the result is the exit status for it.
int UsageError(const char* command, const std::string& problem);

}  // namespace kelo_tool
