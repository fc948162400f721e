#include "cli/commands.hpp"
#include "cli/flags.hpp"
#include "config/config.hpp"
#include "util/strings.hpp"

#include <cstdint>
#include <iostream>
#include <limits>

namespace pm::cli {
namespace {

constexpr std::string_view kRestartNote =
    "A running `pm-client run` picks the change up on its next restart.\n";

// Base-10 integer: an optional sign, then digits only, within 64 bits.
bool ParseDecimal(std::string_view s, std::int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) {
    return false;
  }
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > kLimit) {
      return false;
    }
  }
  if (!negative && n == kLimit) {
    return false;
  }
  out = negative ? (n == kLimit ? std::numeric_limits<std::int64_t>::min()
                                : -static_cast<std::int64_t>(n))
                 : static_cast<std::int64_t>(n);
  return true;
}

// The shared start of both commands: flags, then the loaded configuration.
struct Loaded {
  std::string path;
  config::Config cfg;
  std::vector<std::string> rest;
};

util::Result<Loaded> Start(const std::string& command, const Args& args) {
  FlagSet fs(command);
  const std::string& config_flag =
      fs.String("config", "", "config file location");
  if (auto st = fs.Parse(args); !st) {
    return st.error();
  }
  auto loaded = loadConfig(config_flag);
  if (!loaded) {
    return loaded.error();
  }
  return Loaded{std::move(loaded->path), std::move(loaded->cfg), fs.Args()};
}

}  // namespace

util::Status CmdInterval(const Args& args) {
  auto loaded = Start("interval", args);
  if (!loaded) {
    return loaded.error();
  }
  config::Config& cfg = loaded->cfg;
  if (loaded->rest.empty()) {
    std::cout << "Checking for todos every " << cfg.IntervalMinutes << " min\n";
    return util::Ok();
  }
  const std::string& arg = loaded->rest.front();
  std::int64_t minutes = 0;
  if (!ParseDecimal(arg, minutes) || minutes < 1) {
    return util::Errorf("interval must be a positive number of minutes, got %q",
                        arg);
  }
  cfg.IntervalMinutes = minutes;
  if (auto st = cfg.Save(loaded->path); !st) {
    return st;
  }
  std::cout << "Interval updated: checking for todos every " << minutes
            << " min\n"
            << kRestartNote;
  return util::Ok();
}

util::Status CmdAutoUpdate(const Args& args) {
  auto loaded = Start("auto-update", args);
  if (!loaded) {
    return loaded.error();
  }
  config::Config& cfg = loaded->cfg;
  if (loaded->rest.empty()) {
    std::cout << "Automatic updates: " << onOff(cfg.AutoUpdateEnabled())
              << "\n";
    return util::Ok();
  }
  const std::string& arg = loaded->rest.front();
  const std::string word = util::ToLower(arg);
  bool on = false;
  if (word == "on" || word == "yes" || word == "true") {
    on = true;
  } else if (word == "off" || word == "no" || word == "false") {
    on = false;
  } else {
    return util::Errorf("expected on or off, got %q", arg);
  }
  cfg.SetAutoUpdate(on);
  if (auto st = cfg.Save(loaded->path); !st) {
    return st;
  }
  std::cout << "Automatic updates turned " << onOff(on) << "\n";
  if (on) {
    std::cout << "A running `pm-client run` checks for a new release hourly "
                 "and restarts into it.\n";
  } else {
    std::cout << "Install releases by hand with `pm-client update`.\n";
  }
  std::cout << kRestartNote;
  return util::Ok();
}

}  // namespace pm::cli
