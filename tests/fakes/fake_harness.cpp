// pm-fake-harness: plays a scripted harness run, for tests of the process
// layer and the launcher.
//
// The script comes from the file `<argv[0]>.control` when it exists (looked
// up on PATH when started by a bare name; tests
// link or copy the program under a name of their own, so parallel tests never
// share a script), else from the file named by $PM_FAKE_HARNESS. One
// directive per line, run in order; blank lines and lines starting with '#'
// are skipped. A directive prefixed "compact:" runs only when the arguments
// contain "/compact", one prefixed "run:" only when they do not.
//
//   argv-file PATH        append this invocation's arguments (a JSON array of
//                         strings, one line) to PATH
//   copy-mcp-config PATH  copy the file given with --mcp-config (or
//                         --mcp-config=FILE) to PATH, with a first line
//                         holding its permission bits in octal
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
//   pid-file PATH         write our own process id to PATH
//   exit CODE             end with CODE (the default end is status 0)
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

void WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) {
      std::exit(3);
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string McpConfigArg(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--mcp-config" && i + 1 < args.size()) {
      return args[i + 1];
    }
    if (args[i].rfind("--mcp-config=", 0) == 0) {
      return args[i].substr(13);
    }
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string control = std::string(argv[0]) + ".control";
  if (control.find('/') == std::string::npos) {
    // Started by bare name: the control file sits beside us on the path.
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
      const std::string candidate = dir + "/" + control;
      if (!dir.empty() && ::access(candidate.c_str(), R_OK) == 0) {
        control = candidate;
        break;
      }
    }
  }
  if (::access(control.c_str(), R_OK) != 0) {
    const char* env = std::getenv("PM_FAKE_HARNESS");
    if (env == nullptr) {
      std::cerr << "pm-fake-harness: no control file\n";
      return 2;
    }
    control = env;
  }
  std::ifstream in(control);
  if (!in) {
    std::cerr << "pm-fake-harness: cannot read " << control << "\n";
    return 2;
  }
  bool compacting = false;
  for (const auto& a : args) {
    compacting = compacting || a == "/compact";
  }

  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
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
      std::ofstream(arg, std::ios::app) << nlohmann::json(args).dump() << "\n";
    } else if (verb == "copy-mcp-config") {
      const std::string from = McpConfigArg(args);
      struct stat st {};
      std::ofstream out(arg);
      if (from.empty() || ::stat(from.c_str(), &st) != 0) {
        out << "missing\n";
      } else {
        std::ifstream src(from, std::ios::binary);
        std::ostringstream text;
        text << src.rdbuf();
        char mode[16];
        std::snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
        out << mode << "\n" << text.str();
      }
    } else if (verb == "out") {
      WriteAll(1, arg + "\n");
    } else if (verb == "err") {
      WriteAll(2, arg + "\n");
    } else if (verb == "raw-out") {
      WriteAll(1, Unescape(arg));
    } else if (verb == "transcript") {
      std::ifstream src(arg, std::ios::binary);
      std::ostringstream text;
      text << src.rdbuf();
      WriteAll(1, text.str());
    } else if (verb == "repeat-file") {
      const auto blank = arg.find(' ');
      std::ifstream src(arg.substr(blank + 1), std::ios::binary);
      std::ostringstream text;
      text << src.rdbuf();
      const std::string block = text.str();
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
        WriteAll(1, block.substr(0, n));
        left -= n;
      }
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arg)));
    } else if (verb == "hang") {
      for (;;) {
        ::pause();
      }
    } else if (verb == "ignore-sigterm") {
      ::signal(SIGTERM, SIG_IGN);
      ::signal(SIGINT, SIG_IGN);
    } else if (verb == "spawn-child") {
      const pid_t child = ::fork();
      if (child == 0) {
        for (;;) {
          ::pause();
        }
      }
      std::ofstream(arg) << child << "\n";
    } else if (verb == "pid-file") {
      std::ofstream(arg) << ::getpid() << "\n";
    } else if (verb == "exit") {
      std::fflush(nullptr);
      return std::stoi(arg);
    } else {
      std::cerr << "pm-fake-harness: unknown directive " << verb << "\n";
      return 2;
    }
  }
  return 0;
}
