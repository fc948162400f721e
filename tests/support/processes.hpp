#pragma once

// Waiting on processes the tests started, from the outside.

#include <chrono>
#include <string>

namespace pm::test {

// True once the process `pid` is gone (or a zombie), polling up to `limit`.
bool ProcessGone(long pid, std::chrono::milliseconds limit);

// The first positive number in the file at `path` (a process id a program
// wrote), polling up to `limit`; -1 when none came.
long ReadNumberFile(const std::string& path, std::chrono::milliseconds limit);

}  // namespace pm::test
