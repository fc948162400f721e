// pm-fake-harness: plays a scripted harness run, for tests of the process
// layer and the launcher.
//
// The script comes from the file `<argv[0]>.control` when it exists (looked
// up on PATH when started by a bare name; tests link or copy the program
// under a name of their own, so parallel tests never share a script), else
// from the file named by $PM_FAKE_HARNESS. One
// directive per line, run in order; blank lines and lines starting with '#'
// are skipped. A directive prefixed "compact:" runs only when the arguments
// contain "/compact", one prefixed "run:" only when they do not.
//
//   argv-file PATH        append this invocation's arguments (a JSON array of
//                         strings, one line) to PATH
//   cwd-file PATH         write the working directory (one line) to PATH
//   copy-mcp-config PATH  copy the file given with --mcp-config (or
//                         --mcp-config=FILE) to PATH, with a first line
//                         holding its permission bits in octal
//   copy-arg-file FLAG PATH
//                         the same for the file given with FLAG
//   out TEXT              write TEXT and a line feed to standard output
//   err TEXT              write TEXT and a line feed to standard error
//   raw-out TEXT          write TEXT without a line feed (\r, \n, \0 escapes)
//   transcript PATH       copy the file PATH to standard output
//   repeat-file N PATH    write the file PATH to standard output N times,
//                         reading it once (floods for benchmarks)
//   long-line BYTES       write a line of BYTES 'x' characters and a line feed
//   flood BYTES           write BYTES bytes of 100-byte lines
//   sleep MS              pause
//   hang                  pause forever
//   ignore-sigterm        ignore SIGTERM and SIGINT from here on
//   spawn-child PIDFILE   start a child that sleeps forever (holding our
//                         output) and write its process id to PIDFILE
//   spawn-session-child PIDFILE
//                         start an orphan that sleeps forever in a session
//                         of its own, holding none of our output, and write
//                         its process id to PIDFILE
//   stamp PATH            append the wall clock's milliseconds since the Unix
//                         epoch and a line feed to PATH
//   pid-file PATH         write our own process id to PATH
//   fds-file PATH         write the descriptors open in this process (a line
//                         of numbers separated by blanks) to PATH
//   env NAME              write the variable NAME's value and a line feed to
//                         standard output, or "<unset>" and a line feed
//   stdin                 copy standard input, to its end, to standard output
//   trap CODE             from here on, on an interrupt or termination
//                         request write "interrupt" or "terminate" and a line
//                         feed, and end with CODE
//   exit CODE             end with CODE (the default end is status 0)
//   version TEXT          when the only argument is --version, write TEXT
//                         and a line feed and end, before any other directive
//
// Paths in directives are UTF-8. The program builds for Windows too, where
// the control file is always "<name>.control" beside the .exe.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_os.hpp"

namespace pm::fake {
namespace {

std::string Unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char c = s[++i];
      out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == '0' ? '\0' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A UTF-8 path as the file system takes it on either platform.
std::filesystem::path PathOf(const std::string& utf8) {
  return {std::u8string(utf8.begin(), utf8.end())};
}

std::string ReadWhole(const std::string& path) {
  std::ifstream src(PathOf(path), std::ios::binary);
  std::ostringstream text;
  text << src.rdbuf();
  return text.str();
}

// The value of `flag`, given as "FLAG VALUE" or "FLAG=VALUE".
std::string FlagValue(const std::vector<std::string>& args,
                      const std::string& flag) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == flag && i + 1 < args.size()) {
      return args[i + 1];
    }
    if (args[i].rfind(flag + "=", 0) == 0) {
      return args[i].substr(flag.size() + 1);
    }
  }
  return "";
}

// The script's lines, or nothing when there is no control file.
bool ReadScript(const std::string& program, std::vector<std::string>& lines) {
  std::string control = ControlFileFor(program);
  if (control.empty()) {
    const char* env = std::getenv("PM_FAKE_HARNESS");
    if (env == nullptr) {
      std::cerr << "pm-fake-harness: no control file\n";
      return false;
    }
    control = env;
  }
  std::ifstream in(PathOf(control));
  if (!in) {
    std::cerr << "pm-fake-harness: cannot read " << control << "\n";
    return false;
  }
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (!line.empty() && line[0] != '#') {
      lines.push_back(line);
    }
  }
  return true;
}

void CopyFileArg(const std::vector<std::string>& args,
                 const std::string& flag,
                 const std::string& to) {
  const std::string from = FlagValue(args, flag);
  std::ofstream out(PathOf(to), std::ios::binary);
  std::error_code ec;
  const auto st = std::filesystem::status(PathOf(from), ec);
  if (from.empty() || ec || !std::filesystem::exists(st)) {
    out << "missing\n";
    return;
  }
  char mode[16];
  std::snprintf(mode,
                sizeof mode,
                "%o",
                static_cast<unsigned>(st.permissions()) & 07777U);
  out << mode << "\n" << ReadWhole(from);
}

}  // namespace

int Run(const std::vector<std::string>& args, const std::string& program) {
  std::vector<std::string> lines;
  if (!ReadScript(program, lines)) {
    return 2;
  }
  if (args.size() == 1 && args[0] == "--version") {
    for (const auto& line : lines) {
      if (line.rfind("version ", 0) == 0) {
        WriteAll(1, line.substr(8) + "\n");
        return 0;
      }
    }
  }
  const bool compacting =
      std::find(args.begin(), args.end(), "/compact") != args.end();

  for (std::string line : lines) {
    if (line.rfind("compact:", 0) == 0) {
      if (!compacting) {
        continue;
      }
      line = line.substr(8);
    } else if (line.rfind("run:", 0) == 0) {
      if (compacting) {
        continue;
      }
      line = line.substr(4);
    }
    const auto space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string arg =
        space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "argv-file") {
      std::ofstream(PathOf(arg), std::ios::app | std::ios::binary)
          << nlohmann::json(args).dump() << "\n";
    } else if (verb == "cwd-file") {
      const std::u8string cwd = std::filesystem::current_path().u8string();
      std::ofstream(PathOf(arg), std::ios::binary)
          << std::string(cwd.begin(), cwd.end()) << "\n";
    } else if (verb == "copy-mcp-config") {
      CopyFileArg(args, "--mcp-config", arg);
    } else if (verb == "copy-arg-file") {
      const auto blank = arg.find(' ');
      CopyFileArg(args, arg.substr(0, blank), arg.substr(blank + 1));
    } else if (verb == "out") {
      WriteAll(1, arg + "\n");
    } else if (verb == "err") {
      WriteAll(2, arg + "\n");
    } else if (verb == "raw-out") {
      WriteAll(1, Unescape(arg));
    } else if (verb == "transcript") {
      WriteAll(1, ReadWhole(arg));
    } else if (verb == "repeat-file") {
      const auto blank = arg.find(' ');
      const std::string block = ReadWhole(arg.substr(blank + 1));
      for (unsigned long long n = std::stoull(arg.substr(0, blank)); n > 0;
           --n) {
        WriteAll(1, block);
      }
    } else if (verb == "long-line") {
      WriteAll(1, std::string(std::stoull(arg), 'x') + "\n");
    } else if (verb == "flood") {
      const std::string chunk = std::string(99, 'f') + "\n";
      std::string block;
      for (int i = 0; i < 640; ++i) {
        block += chunk;
      }
      for (unsigned long long left = std::stoull(arg); left > 0;) {
        const auto n = std::min<unsigned long long>(left, block.size());
        WriteAll(1, std::string_view(block).substr(0, n));
        left -= n;
      }
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arg)));
    } else if (verb == "hang") {
      Hang();
    } else if (verb == "ignore-sigterm") {
      IgnoreInterrupts();
    } else if (verb == "spawn-child") {
      std::ofstream(PathOf(arg)) << SpawnSleeper() << "\n";
    } else if (verb == "spawn-session-child") {
      std::ofstream(PathOf(arg)) << SpawnSessionSleeper() << "\n";
    } else if (verb == "stamp") {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
      std::ofstream(PathOf(arg), std::ios::app) << ms << "\n";
    } else if (verb == "pid-file") {
      std::ofstream(PathOf(arg)) << OwnPid() << "\n";
    } else if (verb == "fds-file") {
      // Listed before the file opens, which would add a descriptor.
      const std::string fds = OpenDescriptors();
      std::ofstream(PathOf(arg)) << fds << "\n";
    } else if (verb == "env") {
      WriteAll(1, Getenv(arg).value_or("<unset>") + "\n");
    } else if (verb == "stdin") {
      WriteAll(1, ReadStdin());
    } else if (verb == "trap") {
      TrapSignals(std::stoi(arg));
    } else if (verb == "exit") {
      std::fflush(nullptr);
      return std::stoi(arg);
    } else if (verb != "version") {
      std::cerr << "pm-fake-harness: unknown directive " << verb << "\n";
      return 2;
    }
  }
  return 0;
}

}  // namespace pm::fake
