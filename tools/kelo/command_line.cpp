/*
 * Sorts a command's words into options, named options and operands in one pass from left to right,
 * and answers lookups by scanning the resulting lists. ParseCommandLine checks an option against
 * the caller's specification strings through Known and KnownName, which also report whether a
 * value belongs to it. An option without a value is stored with an empty string, so Has, not Last,
 * tells whether it was given. Parsing stops at the first problem.
 */
#include "command_line.h"

#include <cstdio>
#include <cstring>

#include "terminal.h"

namespace kelo_tool {
namespace {

// Whether `letter` is an option of `letters`, and whether it takes a value.
bool Known(const char* letters, char letter, bool& takesValue) {
  for (const char* p = letters; *p != '\0'; ++p) {
    // A ':' in `letters` is a mark, not an option, so "-:" is unknown. With "d:o", 'd' takes a
    // value and 'o' does not; after the last letter, p[1] is the terminating NUL.
    if (*p == ':' || *p != letter) continue;
    takesValue = p[1] == ':';
    return true;
  }
  return false;
}

// Whether `name` is one of the comma-separated `names`, and whether it
// takes a value.
bool KnownName(const char* names, std::string_view name, bool& takesValue) {
  std::string_view rest(names);
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    // Without the npos check, npos + 1 would wrap to 0 and the last name would be looked at
    // forever.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const bool valued = !entry.empty() && entry.back() == ':';
    if (valued) entry.remove_suffix(1);
    if (entry == name) {
      takesValue = valued;
      return true;
    }
  }
  return false;
}

}  // namespace

bool CommandLine::Has(std::string_view name) const {
  for (const auto& option : named) {
    if (option.first == name) return true;
  }
  return false;
}

std::string CommandLine::Last(std::string_view name) const {
  std::string value;
  for (const auto& option : named) {
    if (option.first == name) value = option.second;
  }
  return value;
}

bool CommandLine::Has(char letter) const {
  for (const auto& option : options) {
    if (option.first == letter) return true;
  }
  return false;
}

std::vector<std::string> CommandLine::Values(char letter) const {
  std::vector<std::string> values;
  for (const auto& option : options) {
    if (option.first == letter) values.push_back(option.second);
  }
  return values;
}

std::string CommandLine::Last(char letter) const {
  std::string value;
  for (const auto& option : options) {
    if (option.first == letter) value = option.second;
  }
  return value;
}

// Results are appended to `line`, which should therefore come in empty; after a failure it still
// holds what was read before the problem.
bool ParseCommandLine(const char* letters, const char* names,
                      const std::vector<std::string>& args, CommandLine& line,
                      std::string& problem) {
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty word and a lone "-" are operands, as is everything after "--", a second "--"
    // included.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      line.operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    // Parsing goes on, so a bad option further along still fails. "-h" counts only as a word of
    // its own, not within a bundle.
    if (arg == "--help" || arg == "-h") {
      line.help = true;
      continue;
    }
    if (arg[1] == '-') {
      const std::size_t equals = arg.find('=');
      // In "--encryption=aes128" the '=' is at 12, which leaves 10 characters of name. Only the
      // first '=' splits, so a value may contain others.
      const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos
                                                                          : equals - 2);
      bool takesValue = false;
      if (!KnownName(names, name, takesValue)) {
        problem = "unknown option '" +
                  Shown(equals == std::string::npos ? arg : arg.substr(0, equals),
                        TextFrom::kTool) +
                  "'";
        return false;
      }
      if (!takesValue) {
        if (equals != std::string::npos) {
          problem = "option --" + name + " takes no value";
          return false;
        }
        line.named.emplace_back(name, std::string());
      } else if (equals != std::string::npos) {
        line.named.emplace_back(name, arg.substr(equals + 1));
      } else if (i + 1 < args.size()) {
        // The next word is taken whatever it looks like, even "--" or "-v"; advancing `i` keeps it
        // from being read again as an option or operand.
        line.named.emplace_back(name, args[++i]);
      } else {
        problem = "option --" + name + " needs a value";
        return false;
      }
      continue;
    }
    for (std::size_t k = 1; k < arg.size(); ++k) {
      const char letter = arg[k];
      bool takesValue = false;
      if (!Known(letters, letter, takesValue)) {
        problem = std::string("unknown option '-") +
                  Shown(std::string_view(&arg[k], 1), TextFrom::kTool) + "'";
        if (arg.size() > 2) problem += " in '" + Shown(arg, TextFrom::kTool) + "'";
        return false;
      }
      if (!takesValue) {
        line.options.emplace_back(letter, std::string());
        continue;
      }
      // The rest of the word comes before the next word as the value: with "ol:", "-ol1" gives 'o'
      // and then 'l' with "1".
      if (k + 1 < arg.size()) {
        line.options.emplace_back(letter, arg.substr(k + 1));
      } else if (i + 1 < args.size()) {
        line.options.emplace_back(letter, args[++i]);
      } else {
        problem = std::string("option -") + letter + " needs a value";
        return false;
      }
      // The value used up the rest of this word, so its characters must not be read as letters.
      break;
    }
  }
  return true;
}

int UsageError(const char* command, const std::string& problem) {
  if (command == nullptr) {
    std::fprintf(stderr, "kelo: %s (see 'kelo --help')\n", problem.c_str());
  } else {
    std::fprintf(stderr, "kelo %s: %s (see 'kelo --help' or 'kelo help %s')\n", command,
                 problem.c_str(), command);
  }
  return kExitFailure;
}

}  // namespace kelo_tool
