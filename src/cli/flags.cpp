#include "cli/flags.hpp"

#include "util/strings.hpp"

#include <algorithm>
#include <iostream>
#include <limits>

namespace pm::cli {
namespace {

// Handles ASCII only and, unlike std::tolower, depends on no locale and accepts negative char
// values.
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Go's underscoreOK: underscores only between digits (or after a prefix).
bool UnderscoreOK(std::string_view s) {
  // saw is the kind of the previous character: '^' at the start, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for anything else. "1_000" passes, "_1" fails on '^', and "1__0"
  // fails on its second underscore.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    s.remove_prefix(1);
  }
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which makes "0x_ff" valid.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') {
        return false;
      }
      saw = '_';
      continue;
    }
    if (saw == '_') {
      return false;
    }
    saw = '!';
  }
  // An underscore at the very end, as in "10_", has no digit after it and is refused.
  return saw != '_';
}

// Only these spellings count, so "yes" and "tRUE" fail. On failure out keeps its old value.
bool ParseBool(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" ||
      s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" ||
      s == "False") {
    out = false;
    return true;
  }
  return false;
}

// The value word of the flag list: a `backquoted` word in the usage names it
// (and loses its quotes), else the flag's type.
std::pair<std::string, std::string> UnquoteUsage(const std::string& usage,
                                                 std::string_view type_word) {
  // "write to `file` now" gives the word "file" and the text "write to file now". A single
  // backquote without a partner leaves the usage as it is.
  const auto open = usage.find('`');
  if (open != std::string::npos) {
    const auto close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      std::string rest = usage.substr(0, open) + name + usage.substr(close + 1);
      return {name, rest};
    }
  }
  return {std::string(type_word), usage};
}

}  // namespace

// Reads the magnitude as an unsigned number and applies the sign at the end: "-0x10" gives base
// 16, n = 16 and the result -16. After a failure out is 0 and error holds the reason.
bool ParseFlagInt(std::string_view s, std::int64_t& out, std::string& error) {
  // UnderscoreOK needs the whole text, including the sign and prefix that are cut from s below.
  const std::string_view s0 = s;
  out = 0;
  if (s.empty()) {
    error = "parse error";
    return false;
  }
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) {
      error = "parse error";
      return false;
    }
  }
  unsigned base = 10;
  // A prefix counts only with something after it. "0x" alone is therefore read as octal and fails,
  // because x stands for 33. A plain leading zero also means octal: "010" is 8, "08" is an error,
  // and "0" leaves no digits and gives 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // 2^63 is one more than the largest int64 value; as a magnitude it is allowed only with a minus
  // sign.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t n = 0;
  bool underscores = false;
  for (const char c : s) {
    unsigned d = 0;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      error = "parse error";
      return false;
    }
    if (d >= base) {
      error = "parse error";
      return false;
    }
    // Tested by division before multiplying, so the test itself cannot wrap. In base 10, n =
    // 1844674407370955161 still accepts the digit 5, which gives the uint64 maximum, but not 6.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / base) {
      error = "value out of range";
      return false;
    }
    n = n * base + d;
  }
  if (underscores && !UnderscoreOK(s0)) {
    error = "parse error";
    return false;
  }
  if ((!negative && n >= kLimit) || (negative && n > kLimit)) {
    error = "value out of range";
    return false;
  }
  if (negative) {
    // The magnitude 2^63 has no positive int64 counterpart to negate, so the minimum is returned
    // directly.
    out = n == kLimit ? std::numeric_limits<std::int64_t>::min()
                      : -static_cast<std::int64_t>(n);
  } else {
    out = static_cast<std::int64_t>(n);
  }
  return true;
}

FlagSet::FlagSet(std::string name) : FlagSet(std::move(name), std::cerr) {}

// The stream is held by reference and must outlive the set.
FlagSet::FlagSet(std::string name, std::ostream& err)
    : command(std::move(name)), errOut(err) {}

std::string& FlagSet::String(std::string name,
                             std::string default_value,
                             std::string usage) {
  // The caller keeps a reference into this element, so the container must not move its elements
  // when more flags are added.
  Flag& f = flags.emplace_back();
  f.name = std::move(name);
  f.usage = std::move(usage);
  f.kind = Kind::kString;
  // Kept apart from the value because Parse overwrites that, while Usage must still show the
  // default.
  f.default_text = default_value;
  f.str = std::move(default_value);
  return f.str;
}

bool& FlagSet::Bool(std::string name, bool default_value, std::string usage) {
  Flag& f = flags.emplace_back();
  f.name = std::move(name);
  f.usage = std::move(usage);
  f.kind = Kind::kBool;
  f.default_text = default_value ? "true" : "false";
  f.boolean = default_value;
  return f.boolean;
}

std::int64_t& FlagSet::Int(std::string name,
                           std::int64_t default_value,
                           std::string usage) {
  Flag& f = flags.emplace_back();
  f.name = std::move(name);
  f.usage = std::move(usage);
  f.kind = Kind::kInt;
  f.default_text = std::to_string(default_value);
  f.integer = default_value;
  return f.integer;
}

// The first match wins, so a second flag registered under the same name would never be set.
FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (Flag& f : flags) {
    if (f.name == name) {
      return &f;
    }
  }
  return nullptr;
}

// True only after Parse has accepted a value for the flag, even one equal to the default; false
// for an unknown name.
bool FlagSet::Given(std::string_view name) const {
  return std::any_of(flags.begin(), flags.end(), [&](const Flag& f) {
    return f.name == name && f.given;
  });
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + command + ":\n";
  // Pointers are sorted instead of the flags, which leaves the elements in place for the
  // references handed out.
  std::vector<const Flag*> sorted;
  sorted.reserve(flags.size());
  for (const Flag& f : flags) {
    sorted.push_back(&f);
  }
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) {
    return a->name < b->name;
  });
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    const std::string_view type_word = f->kind == Kind::kString ? "string"
                                       : f->kind == Kind::kInt  ? "int"
                                                                : "";
    auto [word, usage] = UnquoteUsage(f->usage, type_word);
    if (!word.empty()) {
      line += " " + word;
    }
    // A one-letter flag without a value word keeps its text on its line.
    if (line.size() <= 4) {
      // "  -v" is exactly 4 characters long, while "  -n int" has 8 and takes the other branch.
      line += "\t";
    } else {
      line += "\n    \t";
    }
    std::string text;
    for (const char c : usage) {
      text += c;
      if (c == '\n') {
        text += "    \t";
      }
    }
    line += text;
    // A default that is empty, false or 0 is not shown: an Int flag with default 1 ends in
    // "(default 1)", one with default 0 has no such note.
    const bool zero = (f->kind == Kind::kString && f->default_text.empty()) ||
                      (f->kind == Kind::kBool && f->default_text == "false") ||
                      (f->kind == Kind::kInt && f->default_text == "0");
    if (!zero) {
      line += " (default ";
      line += f->kind == Kind::kString ? util::Quote(f->default_text)
                                       : f->default_text;
      line += ")";
    }
    out += line + "\n";
  }
  return out;
}

util::Error FlagSet::InvalidValue(std::string_view name,
                                  std::string_view value,
                                  std::string_view why) {
  return fail("invalid value " + util::Quote(value) + " for flag -" +
              std::string(name) + ": " + std::string(why));
}

util::Error FlagSet::fail(const std::string& message) {
  errOut << message << "\n" << Usage();
  errOut.flush();
  return util::Err(kErrFlagUsage);
}

// Flags are applied from left to right: a repeated flag keeps its last value, and those before a
// faulty one stay set although the call fails.
util::Status FlagSet::Parse(const std::vector<std::string>& args) {
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    // A lone "-" and an empty word count as ordinary arguments and end the flags.
    if (s.size() < 2 || s[0] != '-') {
      break;
    }
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        ++i;  // "--" ends the flags and is dropped
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + s);
    }
    bool has_value = false;
    std::string value;
    // The first '=' splits, so "--server=a=b" gives the value "a=b". "--server=" gives an empty
    // value, which still counts as one.
    if (const auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      has_value = true;
      name.resize(eq);
    }
    Flag* f = find(name);
    if (f == nullptr) {
      // Reached only when no flag of that name is registered, so a command can define its own "h"
      // or "help".
      if (name == "help" || name == "h") {
        errOut << Usage();
        errOut.flush();
        return util::Err(kErrFlagHelp);
      }
      return fail("flag provided but not defined: -" + name);
    }
    switch (f->kind) {
      case Kind::kBool: {
        // A boolean never takes the next word: "--once false" sets it to true and ends the flags
        // at "false". Turning it off needs "--once=false".
        if (!has_value) {
          f->boolean = true;
        } else if (!ParseBool(value, f->boolean)) {
          return fail("invalid boolean value " + util::Quote(value) + " for -" +
                      name + ": parse error");
        }
        break;
      }
      case Kind::kString:
      case Kind::kInt: {
        // The next word is taken whatever it looks like. "--interval -5" therefore works, and
        // "--server --token" makes "--token" the server.
        if (!has_value && i + 1 < args.size()) {
          value = args[++i];
          has_value = true;
        }
        if (!has_value) {
          return fail("flag needs an argument: -" + name);
        }
        if (f->kind == Kind::kString) {
          f->str = value;
        } else {
          std::string why;
          if (!ParseFlagInt(value, f->integer, why)) {
            std::string message = "invalid value " + util::Quote(value) +
                                  " for flag -" + name + ": ";
            message += why;
            return fail(message);
          }
        }
        break;
      }
    }
    f->given = true;
  }
  rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return util::Ok();
}

}  // namespace pm::cli
