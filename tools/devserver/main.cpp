// pm-devserver: the Pallmark server played on loopback for tests and demos.

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devserver/server.hpp"
#include "devserver/service.hpp"
#include "devserver/stop_signal.hpp"
#include "devserver/store.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: pm-devserver --token TOKEN [--listen 127.0.0.1] [--port N]\n"
    "                    [--port-file PATH] [--seed FILE] [--downloads DIR] "
    "[--log]\n"
    "\n"
    "Plays the Pallmark server on loopback: the client REST API under\n"
    "/api/client/, the MCP endpoint /api/mcp, the download area /downloads/\n"
    "and the inspection endpoints /_dev/state, /_dev/reset, /_dev/todos,\n"
    "/_dev/settings and /_dev/faults.\n"
    "\n"
    "  --token TOKEN     the agent token to accept (required)\n"
    "  --listen ADDR     loopback address to listen on (default 127.0.0.1)\n"
    "  --port N          port to listen on; 0 picks a free one (default 0)\n"
    "  --port-file PATH  write the port there once listening\n"
    "  --seed FILE       JSON seed with settings, project, todos and runs\n"
    "  --downloads DIR   folder served under /downloads/\n"
    "  --log             log each request to standard error\n";

// Values as given on the command line. An empty string means the flag was not set, which main
// rejects for the token and treats as "feature off" for the port file, seed and downloads.
struct Flags {
  std::string listen = "127.0.0.1";
  int port = 0;
  std::string port_file;
  std::string token;
  std::string seed;
  std::string downloads;
  bool log = false;
};

// Exit status 2 marks a wrong command line; main returns 1 for failures that come after the flags
// were accepted.
int UsageError(std::string_view msg) {
  std::cerr << "pm-devserver: " << msg << "\n" << kUsage;
  return 2;
}

// Parses the flags; a message on failure.
std::optional<std::string> ParseFlags(const std::vector<std::string>& args,
                                      Flags& flags,
                                      bool& help) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help ends parsing at once, so later arguments are not checked, but a bad flag before it has
    // already been reported.
    if (arg == "-h" || arg == "--help" || arg == "-help") {
      help = true;
      return std::nullopt;
    }
    std::string name = arg;
    std::optional<std::string> value;
    // Only the first "=" separates name and value, so "--token=a=b" yields "a=b". "--token="
    // yields a present but empty value, which keeps the next argument from being consumed.
    if (auto eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    if (name == "--log") {
      if (value) {
        return "--log takes no value";
      }
      flags.log = true;
      continue;
    }
    static const std::vector<std::string> kValued{"--listen",
                                                  "--port",
                                                  "--port-file",
                                                  "--token",
                                                  "--seed",
                                                  "--downloads"};
    // Unknown names are refused before a value is looked for, so the chain below needs no final
    // else.
    if (std::find(kValued.begin(), kValued.end(), name) == kValued.end()) {
      return "unknown flag " + arg;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        return "flag needs a value: " + name;
      }
      // The next argument is taken whatever it looks like: in "--token --log" the token is "--log"
      // and logging stays off. Advancing `i` keeps the loop from reading the value as a flag.
      value = args[++i];
    }
    if (name == "--listen") {
      flags.listen = *value;
    } else if (name == "--port") {
      int port = -1;
      auto [ptr, ec] =
          std::from_chars(value->data(), value->data() + value->size(), port);
      // The whole text must be a number in range. "80x" stops before the end, an empty value sets
      // `ec`, and "70000" parses but exceeds 65535.
      if (ec != std::errc() || ptr != value->data() + value->size() ||
          port < 0 || port > 65535) {
        return "invalid port " + *value;
      }
      flags.port = port;
    } else if (name == "--port-file") {
      flags.port_file = *value;
    } else if (name == "--token") {
      flags.token = *value;
    } else if (name == "--seed") {
      flags.seed = *value;
    } else if (name == "--downloads") {
      flags.downloads = *value;
    }
  }
  return std::nullopt;
}

// Writes the port beside the target and renames it into place, so that a
// reader never sees a half-written file.
bool WritePortFile(const std::string& path, int port) {
  // The temporary file sits in the same directory as the target, so the rename stays within one
  // file system.
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) {
      return false;
    }
    out << port << "\n";
    // Flushing here brings a write error such as a full disk to light before the rename; the end
    // of the block then closes the file.
    if (!out.flush()) {
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

}  // namespace

// A development tool: an exception that escapes ends it with the runtime's
// message, which is all a test or the demo needs.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  using namespace pm::devserver;
  // Before any thread exists, so that every thread inherits the mask.
  BlockStopSignals();

  Flags flags;
  bool help = false;
  if (auto err = ParseFlags(
          std::vector<std::string>(argv + 1, argv + argc), flags, help)) {
    return UsageError(*err);
  }
  if (help) {
    std::cout << kUsage;
    return 0;
  }
  // Checked after help, so that --help works without a token. This also catches an explicitly
  // empty "--token=".
  if (flags.token.empty()) {
    return UsageError("--token is required");
  }
  // Server::Start makes the same check; doing it here gives a usage error before the seed is
  // loaded.
  if (!IsLoopbackHost(flags.listen)) {
    return UsageError("refusing to listen on " + flags.listen +
                      ": loopback addresses only");
  }
  if (!flags.downloads.empty() &&
      !std::filesystem::is_directory(flags.downloads)) {
    std::cerr << "pm-devserver: downloads folder " << flags.downloads
              << " does not exist\n";
    return 1;
  }

  Seed seed;
  if (!flags.seed.empty()) {
    auto loaded = LoadSeedFile(flags.seed);
    if (!loaded) {
      std::cerr << "pm-devserver: " << loaded.error().Message() << "\n";
      return 1;
    }
    seed = std::move(*loaded);
  }

  ServiceOptions options;
  options.token = flags.token;
  options.downloads = flags.downloads;
  // Static storage lets the capture-free lambda below use the mutex. Requests run on several
  // worker threads, and the lock keeps their log lines from mixing.
  static std::mutex log_mu;
  if (flags.log) {
    options.log = [](std::string_view line) {
      std::lock_guard lock(log_mu);
      std::cerr << line << "\n" << std::flush;
    };
  }
  // The server keeps a reference to the service, so the service must be declared first: locals are
  // destroyed in reverse order, and the server's destructor stops its threads while the service
  // still exists.
  Service service(std::move(options), std::move(seed));
  Server server(service);
  if (auto st = server.Start(flags.listen, flags.port); !st) {
    std::cerr << "pm-devserver: " << st.error().Message() << "\n";
    return 1;
  }
  // Written only after Start succeeded, when the accept loop is running and port() holds the real
  // port even if 0 was asked for. A reader that finds the file can therefore connect at once.
  if (!flags.port_file.empty() &&
      !WritePortFile(flags.port_file, server.port())) {
    std::cerr << "pm-devserver: cannot write port file " << flags.port_file
              << "\n";
    server.Stop();
    return 1;
  }
  // An IPv6 address needs brackets in a URL, or its colons would run into the port: "::1" is shown
  // as "[::1]". An address already given in brackets, or one without a colon, is kept.
  std::string host =
      flags.listen.find(':') != std::string::npos && flags.listen.front() != '['
          ? "[" + flags.listen + "]"
          : flags.listen;
  std::cerr << "pm-devserver: listening on http://" << host << ":"
            << server.port() << "\n"
            << std::flush;

  // The main thread only waits here; requests are served on the server's own threads.
  WaitForStopSignal();
  std::cerr << "pm-devserver: stopping\n" << std::flush;
  // Stop also wakes requests held by a stall or delay, so shutdown does not wait for those times
  // to run out.
  server.Stop();
  if (!flags.port_file.empty()) {
    // The error code overload keeps a port file that is already gone from turning a normal stop
    // into an exception.
    std::error_code ec;
    std::filesystem::remove(flags.port_file, ec);
  }
  return 0;
}
