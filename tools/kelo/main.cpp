// kelo: a command-line host of the library, through its public interface
// only: list, test, extract and add, as zip and unzip users expect them.
//
//   kelo list ARCHIVE [NAME...] [-x PATTERN]... [-q]
//   kelo test ARCHIVE [NAME...] [-p PASSWORD] [-x PATTERN]... [-v] [-q]
//   kelo extract ARCHIVE [NAME...] [-d DIR] [-o] [-j] [-p PASSWORD] [-x PATTERN]... [-v] [-q]
//   kelo add ARCHIVE PATH... [-l LEVEL] [-p PASSWORD | -e] [--encryption KIND] [-u | -f]
//            [-x PATTERN]... [-v] [-q]
//   kelo help [COMMAND], kelo COMMAND --help, kelo --help
//   kelo --version
//
// Exit status: 0 when every entry (or file) is Ok, 1 when some were skipped
// or a NAME matched nothing, 2 on a failure (the library's error text goes
// to standard error) or a usage error. A cancelled run ends as the signal
// ends a process.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command_line.h"
#include "commands.h"
#include "paths.h"
#include "terminal.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kelo_tool {
namespace {

// The general text, which PrintFullHelp puts before the help of each command. Adjacent literals
// join into one string, so each line needs its own "\n"; fputs adds none.
constexpr char kOverview[] =
    "Usage: kelo COMMAND ARCHIVE [OPTIONS] [NAME...]\n"
    "\n"
    "Commands:\n"
    "  list ARCHIVE [NAME...]     list the entries: size, packed size, space saved,\n"
    "                             date and time, a '*' for encrypted entries, the name\n"
    "  test ARCHIVE [NAME...]     decode the entries and check their CRC; write nothing\n"
    "  extract ARCHIVE [NAME...]  extract the entries (all, or those NAMEs select)\n"
    "  add ARCHIVE PATH...        add files and folders (recursively), creating the\n"
    "                             archive when it does not exist\n"
    "  help [COMMAND]             show this text, or the options of COMMAND\n"
    "  --version                  show the version of the tool\n"
    "\n"
    "Options may come anywhere after the command; '--' ends them. 'kelo COMMAND\n"
    "--help' shows the options of one command. A NAME is a stored name or a\n"
    "pattern: '*' stands for any run of characters ('/' included), '?' for any\n"
    "one character (quote patterns for the shell).\n"
    "\n"
    "Exit status: 0 all Ok; 1 some entries or files skipped, or a NAME matched\n"
    "nothing; 2 a failure or a usage error. A run cancelled by Ctrl-C, SIGTERM\n"
    "or SIGHUP ends as that signal ends a process (the archive as it was).\n";

// Reached through the help field of the command table, as are the three texts below. Nothing ties
// the options described here to the letters the parser accepts, so a change to one needs the same
// change in kCommands.
constexpr char kListHelp[] =
    "Usage: kelo list ARCHIVE [NAME...] [-x PATTERN]... [-q]\n"
    "\n"
    "Lists the entries (all, or those NAMEs select): size, packed size, space\n"
    "saved, date and time, a '*' for encrypted entries and the stored name, then\n"
    "a total line.\n"
    "\n"
    "  -x PATTERN   leave out the entries PATTERN matches (repeatable)\n"
    "  -q           the entry lines only, without heading and total\n";

// Test and extract run the same function, so what this text says of -p, -x, -v and -q has to agree
// with the extract text. The options about the destination (-d, -o, -j) are not accepted for test.
constexpr char kTestHelp[] =
    "Usage: kelo test ARCHIVE [NAME...] [-p PASSWORD] [-x PATTERN]... [-v] [-q]\n"
    "\n"
    "Decodes the entries (all, or those NAMEs select) and checks their CRC;\n"
    "writes nothing.\n"
    "\n"
    "  -p PASSWORD  the password of encrypted entries (asked for on a terminal,\n"
    "               up to three times, when there are some and none is given)\n"
    "  -x PATTERN   leave out the entries PATTERN matches (repeatable)\n"
    "  -v           print the result line of every entry\n"
    "  -q           no progress bar and no summary (skips are still told on\n"
    "               standard error)\n";

// The usage line is split over two lines by hand, the second indented to stand below the first;
// the text is printed as it is, with no wrapping to the terminal.
constexpr char kExtractHelp[] =
    "Usage: kelo extract ARCHIVE [NAME...] [-d DIR] [-o] [-j] [-p PASSWORD]\n"
    "                    [-x PATTERN]... [-v] [-q]\n"
    "\n"
    "Extracts the entries (all, or those NAMEs select), always below the\n"
    "destination folder. An entry that cannot be extracted (it exists, a wrong\n"
    "password, damaged data, a method not supported) is skipped and the others\n"
    "go on; the summary tells why each was skipped.\n"
    "\n"
    "  -d DIR       extract below DIR (default: the current folder)\n"
    "  -o           overwrite existing files (default: skip them)\n"
    "  -j           junk the stored folders: every file lands in DIR itself\n"
    "  -p PASSWORD  the password of encrypted entries (asked for on a terminal,\n"
    "               up to three times, when there are some and none is given)\n"
    "  -x PATTERN   leave out the entries PATTERN matches (repeatable)\n"
    "  -v           print the result line of every entry\n"
    "  -q           no progress bar and no summary (skips are still told on\n"
    "               standard error)\n";

// The only command with an option of a whole word, so its row in the table fills names as well as
// options. The exclusions shown with '|' are not expressed in that table, which lists just what
// may be given.
constexpr char kAddHelp[] =
    "Usage: kelo add ARCHIVE PATH... [-l LEVEL] [-p PASSWORD | -e]\n"
    "                [--encryption KIND] [-u | -f] [-x PATTERN]... [-v] [-q]\n"
    "\n"
    "Adds files and folders, each folder with everything below it in name order,\n"
    "creating the archive when it does not exist. Stored names are the paths as\n"
    "given, resolved without the file system ('d/../d/x' is 'd/x'), without\n"
    "drive, leading separators and '..'; folders are stored as entries ending\n"
    "with '/'. Links are followed and stored under their own names. A link to a\n"
    "folder above it, a dangling link, a FIFO, socket or device and a file that\n"
    "cannot be read are named on standard error and skipped (exit status 1).\n"
    "\n"
    "  -l LEVEL     0 stores, 1 to 3 compress with more effort (default 2)\n"
    "  -p PASSWORD  encrypt the added files with PASSWORD (AES-256 unless\n"
    "               --encryption says otherwise)\n"
    "  -e           encrypt, asking for the password twice on the terminal\n"
    "  --encryption KIND\n"
    "               the cipher of -p and -e: aes256 (the default), aes192,\n"
    "               aes128, or zipcrypto, the traditional cipher, which is weak\n"
    "               but the only one some old readers know\n"
    "  -u           update: add new files, replace entries by newer files only\n"
    "  -f           freshen: replace existing entries by newer files, add nothing\n"
    "  -x PATTERN   leave out what PATTERN matches (a folder's name ends with '/';\n"
    "               'd/*' leaves out d and all it holds); repeatable\n"
    "  -v           print the result line of every added file\n"
    "  -q           no progress bar and no summary (skips are still told on\n"
    "               standard error)\n";

// One row for each command: the word that selects it, what the parser accepts for it and the text
// that explains it. Which function runs is not part of the row; Main decides that.
struct Command {
  const char* name;
  // In "qx:" the q stands alone and the x takes a value, so "-x PATTERN" uses up the next word
  // where "-q" does not.
  const char* options;  // letters, ':' after one that takes a value
  // Empty for a command without such options.
  const char* names;    // options of whole words, the same way, separated by commas
  const char* help;
};

// Full help prints the commands in this order. A new row also needs a line at the end of Main,
// where a word that is not tested for falls through to RunAdd.
constexpr Command kCommands[] = {
    {"list", "qx:", "", kListHelp},
    {"test", "p:vqx:", "", kTestHelp},
    {"extract", "d:ojp:vqx:", "", kExtractHelp},
    {"add", "l:p:eufvqx:", "encryption:", kAddHelp},
};

// The word must match exactly: "List" or "ex" finds nothing. The result points into the constant
// table, so it stays valid for the whole run and is never freed.
const Command* Find(const std::string& name) {
  for (const Command& command : kCommands) {
    if (name == command.name) return &command;
  }
  // Null means no such command, and both callers test for it before using the result. "help" and
  // "--version" are not in the table, so "kelo help help" ends here too.
  return nullptr;
}

// Writes to standard output, as help that was asked for is a result and not an error. The blank
// line goes before each command's text, so none trails at the end.
void PrintFullHelp() {
  std::fputs(kOverview, stdout);
  for (const Command& command : kCommands) {
    std::fputs("\n", stdout);
    std::fputs(command.help, stdout);
  }
}

// Takes the arguments without the program's name and returns the exit status. Words that are not
// commands of the table are dealt with first, then the command is looked up, its options are
// parsed by its own row, and it is run.
int Main(const std::vector<std::string>& args) {
  // Must come before args[0] is read, which does not exist in an empty list.
  if (args.empty()) return UsageError(nullptr, "no command given");
  const std::string& word = args[0];
  // Whatever follows is ignored here, unlike after --version, where an extra argument is a usage
  // error. This is only for the first word: --help after a command is found by the parser.
  if (word == "--help" || word == "-h") {
    PrintFullHelp();
    return kExitOk;
  }
  if (word == "--version") {
    if (args.size() > 1) return UsageError(nullptr, "--version takes no arguments");
    std::printf("kelo %s\n", KELO_VERSION);
    return kExitOk;
  }
  if (word == "help") {
    if (args.size() == 1) {
      PrintFullHelp();
      return kExitOk;
    }
    // Only "help" with exactly one word looks a command up; more words leave the pointer null, and
    // so lead to the same usage error as an unknown name.
    const Command* command = args.size() == 2 ? Find(args[1]) : nullptr;
    if (command == nullptr) {
      return UsageError(nullptr, "no command '" + Shown(args[args.size() == 2 ? 1 : 2],
                                                        TextFrom::kTool) + "' to help with");
    }
    std::fputs(command->help, stdout);
    return kExitOk;
  }
  // The lookup comes before any option is parsed, because the row tells which options the command
  // takes: -d has a value for extract and is not an option of list.
  const Command* command = Find(word);
  if (command == nullptr) {
    return UsageError(nullptr, "unknown command '" + Shown(word, TextFrom::kTool) + "'");
  }
  CommandLine line;
  std::string problem;
  // The command word is left out, so the first operand is the archive: "list a.zip b" leaves
  // "a.zip" and "b".
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // The command's name goes along with the problem, where errors found before a command was known
  // pass null instead.
  if (!ParseCommandLine(command->options, command->names, rest, line, problem)) {
    return UsageError(command->name, problem);
  }
  // Looked at after parsing succeeded and before the command runs, so "kelo extract --help" prints
  // its text without needing an archive.
  if (line.help) {
    std::fputs(command->help, stdout);
    return kExitOk;
  }
  if (word == "list") return RunList(line);
  // The flag is what tells the two apart: true for test, false for extract.
  if (word == "test") return RunExtract(line, true);
  if (word == "extract") return RunExtract(line, false);
  // Only "add" is left here, as Find has already turned away words that are not in the table.
  return RunAdd(line);
}

}  // namespace
}  // namespace kelo_tool

#ifdef _WIN32
// The command line in UTF-16, so that every name Windows allows arrives;
// the tool works in UTF-8.
int wmain(int argc, wchar_t** argv) {
  // Comes before Main, which may print a usage error or help at once.
  kelo_tool::SetUpConsole();
  std::vector<std::string> args;
  // Starts at 1 to leave out the program's name, so that args[0] is the command on both platforms.
  for (int i = 1; i < argc; ++i) args.push_back(kelo_tool::WideToUtf8(argv[i]));
  return kelo_tool::Main(args);
}
#else
int main(int argc, char** argv) {
  kelo_tool::SetUpConsole();
  // The arguments are passed on byte for byte, with no conversion as on Windows. The range starts
  // after the program's name.
  return kelo_tool::Main(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
