#pragma once

// What pm-fake-harness needs of its operating system, one file per platform.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::fake {

// Plays the control file's script for this invocation; the program's exit
// status. `program` is how the program was started (argv[0]).
int Run(const std::vector<std::string>& args, const std::string& program);

// The control file for a program started as `program`: "<name>.control"
// beside the program itself (found on PATH when started by a bare name).
// Empty when there is none.
std::string ControlFileFor(const std::string& program);

// Writes all of `data` to standard output (stream 1) or error (2), byte for
// byte; ends the program with status 3 when that fails.
void WriteAll(int stream, std::string_view data);

// Waits until the process is killed.
[[noreturn]] void Hang();

// From here on, interrupts and termination requests are ignored.
void IgnoreInterrupts();

// Starts a copy of this program that waits forever while holding our
// standard output; its process id, or -1.
long SpawnSleeper();

// Starts a process that waits forever in a session and process group of its
// own, holding none of our output (as an agent's shell command may), after
// its parent (a helper that ends at once) is gone, so that it is an orphan;
// its process id, or -1. Windows: SpawnSleeper, with standard output not
// inherited.
long SpawnSessionSleeper();

long OwnPid();

// The descriptors open in this process, ascending, as text separated by
// blanks ("0 1 2"); "<unsupported>" where handles cannot be listed so.
std::string OpenDescriptors();

// The environment variable `name` (UTF-8), or none when unset.
std::optional<std::string> Getenv(const std::string& name);

// All of standard input, to its end.
std::string ReadStdin();

// From here on, an interrupt or termination request writes "interrupt" or
// "terminate" and a line feed to standard output and ends the program with
// `code`. Windows tells a console's Ctrl+C and Ctrl+Break apart from the
// close, log-off and shutdown events only.
void TrapSignals(int code);

}  // namespace pm::fake
