#pragma once

#include "config/config.hpp"
#include "util/result.hpp"

#include <string>
#include <string_view>
#include <vector>

// The commands, all of one shape: the arguments after the command word in,
// success or an error out. They print plain text to standard output; the
// dispatcher prints a returned error as "pm-client: <message>" (status 1),
// except the flag results kErrFlagHelp (status 0) and kErrFlagUsage (status
// 2), which have printed their own text already.
namespace pm::cli {

using Args = std::vector<std::string>;

// Detail of an error that ends the program with `code` and prints nothing,
// for a command that must hand on another process's exit status.
struct ExitStatus {
  int code = 1;
};

util::Status CmdSetup(const Args& args);
util::Status CmdRun(const Args& args);
util::Status CmdStatus(const Args& args);
util::Status CmdVerify(const Args& args);
util::Status CmdInterval(const Args& args);
util::Status CmdAutoUpdate(const Args& args);
util::Status CmdPrompt(const Args& args);
util::Status CmdUpdate(const Args& args);
util::Status CmdVersion(const Args& args);

// The version string compiled in ("dev" marks a development build).
std::string_view Version();

// The configuration file to use: the --config value when non-empty (used
// unchanged), else config::DefaultPath() (its error returned unchanged).
util::Result<std::string> configPath(const std::string& config_flag);

// A command's configuration: where it is and what it holds.
struct LoadedConfig {
  std::string path;
  config::Config cfg;
  // Members of the file that are no configuration key (config::UnknownKeys).
  std::vector<std::string> unknown;
};

// The configuration at configPath(config_flag), loaded. Errors: configPath's,
// or config::Load's unchanged.
util::Result<LoadedConfig> loadConfig(const std::string& config_flag);

// "on" for true, "off" for false.
std::string_view onOff(bool on);

}  // namespace pm::cli
