#pragma once

namespace pm::cli {

// The program: dispatches argv[1] to its command and returns the exit
// status (0 success or help, 1 a command's error, 2 a missing or unknown
// command or a flag error).
int Main(int argc, char** argv);

}  // namespace pm::cli
