#pragma once

#include "util/result.hpp"

#include <string>
#include <string_view>

namespace pm::platform {

// The platform's path separator ('/' on POSIX, '\\' on Windows).
char PathSeparator();
// True for a character that separates path elements: '/' on POSIX, '\\'
// and '/' on Windows.
bool IsPathSeparator(char c);
// `a` and `b` joined with one separator (no cleaning beyond that).
std::string JoinPath(std::string_view a, std::string_view b);
// `path` made absolute against the working folder and cleaned (no "." or
// ".." elements, no trailing separator); `path` itself when the working
// folder cannot be read.
std::string AbsolutePath(std::string_view path);
// The per-user configuration folder ($XDG_CONFIG_HOME, else ~/.config;
// %AppData% on Windows).
util::Result<std::string> UserConfigDir();
// The user's home folder.
util::Result<std::string> HomeDir();
// The system's temporary folder.
std::string TempDir();
// The running program's executable path (links not resolved).
util::Result<std::string> ExecutablePath();
// This process's id.
long ProcessID();

}  // namespace pm::platform
