#pragma once

#include "util/error.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <deque>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace pm::cli {

// Returned by FlagSet::Parse after -h/-help/--h/--help printed the flag list:
// the program ends with status 0 and prints nothing more.
inline constexpr util::ErrorKind kErrFlagHelp{"flag: help requested"};
// Returned by FlagSet::Parse after a flag error and the flag list were
// printed: the program ends with status 2 and prints nothing more.
inline constexpr util::ErrorKind kErrFlagUsage{"flag: invalid arguments"};

// One command's flags, parsed the way Go's flag package does it: one or two
// dashes, values after "=" or as the next argument (booleans only after "="),
// parsing stops at the first non-flag argument or after "--". Errors and help
// go to the error stream given at construction; nothing exits the process.
class FlagSet {
 public:
  // `name` is the command word shown in "Usage of <name>:".
  explicit FlagSet(std::string name);
  FlagSet(std::string name, std::ostream& err);

  // Defines a flag; the returned reference stays valid for the set's life
  // and holds the parsed value.
  std::string& String(std::string name,
                      std::string default_value,
                      std::string usage);
  bool& Bool(std::string name, bool default_value, std::string usage);
  std::int64_t& Int(std::string name,
                    std::int64_t default_value,
                    std::string usage);

  // Parses `args`. Fails with kErrFlagHelp or kErrFlagUsage (after printing)
  // so the dispatcher can pick the exit status.
  util::Status Parse(const std::vector<std::string>& args);
  // The arguments after the flags.
  [[nodiscard]] const std::vector<std::string>& Args() const { return rest; }
  // True when the flag was set on the command line (flagGiven).
  [[nodiscard]] bool Given(std::string_view name) const;
  // "Usage of <name>:" and the flag list, flags in alphabetical order.
  [[nodiscard]] std::string Usage() const;
  // A value the command refuses after parsing: prints "invalid value %q for
  // flag -%s: %v" and the flag list, and returns kErrFlagUsage (status 2).
  util::Error InvalidValue(std::string_view name,
                           std::string_view value,
                           std::string_view why);

 private:
  enum class Kind { kString, kBool, kInt };
  struct Flag {
    std::string name;
    std::string usage;
    Kind kind = Kind::kString;
    std::string default_text;
    std::string str;
    bool boolean = false;
    std::int64_t integer = 0;
    bool given = false;
  };
  Flag* find(std::string_view name);
  // Returns kErrFlagUsage after printing `message` and the flag list.
  util::Error fail(const std::string& message);

  std::string command;
  std::ostream& errOut;
  std::deque<Flag> flags;  // deque: references handed out stay valid
  std::vector<std::string> rest;
};

// Parses an integer the way Go's strconv.ParseInt(s, 0, 64) does (sign,
// 0x/0o/0b/0 prefixes, underscores between digits). On failure `error` is
// "parse error" or "value out of range".
bool ParseFlagInt(std::string_view s, std::int64_t& out, std::string& error);

}  // namespace pm::cli
