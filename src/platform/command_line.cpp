#include "platform/command_line.hpp"

#include <cstdint>

namespace pm::platform {
namespace {

void AppendQuotedArg(std::string& line, std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    line.append(arg);
    return;
  }
  line.push_back('"');
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      line.append(backslashes * 2 + 1, '\\');
    } else {
      line.append(backslashes, '\\');
    }
    backslashes = 0;
    line.push_back(c);
  }
  line.append(backslashes * 2, '\\');
  line.push_back('"');
}

util::Status AppendBatchArg(std::string& line, std::string_view arg) {
  if (arg.find_first_of("\r\n") != std::string::npos) {
    return util::Error::New(
        "a batch file cannot take an argument with a line break");
  }
  const bool quote =
      arg.empty() ||
      arg.find_first_of(" \t\"&|<>^()[]{}=;!'+,`~%") != std::string::npos;
  if (quote) {
    line.push_back('"');
  }
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else {
      if (c == '"') {
        line.append(backslashes, '\\');
        line.push_back('"');
      } else if (c == '%') {
        line.append("%%cd:~,");
      }
      backslashes = 0;
    }
    line.push_back(c);
  }
  if (quote) {
    line.append(backslashes, '\\');
    line.push_back('"');
  }
  return util::Ok();
}

}  // namespace

std::string JoinWindowsArgs(const std::vector<std::string>& argv) {
  std::string line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) {
      line.push_back(' ');
    }
    AppendQuotedArg(line, argv[i]);
  }
  return line;
}

util::Result<std::string> BatchCommandLine(
    std::string_view batch, const std::vector<std::string>& args) {
  // /s /c takes the rest between the outer quotes as it is.
  std::string line = "cmd.exe /d /e:on /v:off /s /c \"\"";
  line.append(batch);
  line.push_back('"');
  for (const std::string& arg : args) {
    line.push_back(' ');
    if (auto st = AppendBatchArg(line, arg); !st) {
      return st.error();
    }
  }
  line.push_back('"');
  return line;
}

std::size_t WindowsLength(std::string_view utf8) {
  std::size_t n = 0;
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0U) != 0x80U) {
      ++n;  // a character begins (or a byte that is none stands alone)
    }
    if (byte >= 0xF0U) {
      ++n;  // beyond the Basic Multilingual Plane: a surrogate pair
    }
  }
  return n;
}

util::Status CheckWindowsCommandLine(std::string_view line, bool through_cmd) {
  const std::size_t length = WindowsLength(line);
  const std::size_t limit =
      through_cmd ? kMaxCmdCommandLine : kMaxWindowsCommandLine;
  if (length <= limit) {
    return util::Ok();
  }
  return util::Errorf(
      "the command line is %d characters long — %s takes at "
      "most %d",
      static_cast<std::int64_t>(length),
      through_cmd ? "cmd.exe" : "Windows",
      static_cast<std::int64_t>(limit));
}

}  // namespace pm::platform
