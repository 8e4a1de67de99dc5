#include "command_line.h"

#include <cstdio>
#include <cstring>

#include "terminal.h"

namespace kelo_tool {
namespace {

// Whether `letter` is an option of `letters`, and whether it takes a value.
bool Known(const char* letters, char letter, bool& takesValue) {
  for (const char* p = letters; *p != '\0'; ++p) {
    if (*p == ':' || *p != letter) continue;
    takesValue = p[1] == ':';
    return true;
  }
  return false;
}

}  // namespace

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

bool ParseCommandLine(const char* letters, const std::vector<std::string>& args,
                      CommandLine& line, std::string& problem) {
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      line.operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      line.help = true;
      continue;
    }
    if (arg[1] == '-') {
      problem = "unknown option '" + Shown(arg, TextFrom::kTool) + "'";
      return false;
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
      if (k + 1 < arg.size()) {
        line.options.emplace_back(letter, arg.substr(k + 1));
      } else if (i + 1 < args.size()) {
        line.options.emplace_back(letter, args[++i]);
      } else {
        problem = std::string("option -") + letter + " needs a value";
        return false;
      }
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

bool ThreadsOption(const CommandLine& line, int& threads, std::string& problem) {
  threads = 0;
  if (!line.Has('j')) return true;
  const std::string given = line.Last('j');
  int value = 0;
  bool ok = !given.empty() && given.size() <= 4;
  for (const char c : given) {
    if (c < '0' || c > '9') ok = false;
    if (ok) value = value * 10 + (c - '0');
  }
  if (!ok || value < 1 || value > 4096) {
    problem = "-j takes a number of threads from 1 to 4096, not '" + given + "'";
    return false;
  }
  threads = value;
  return true;
}

}  // namespace kelo_tool
