#pragma once

namespace pm::platform::testchild {

// The test program doubles as a child for the process tests: started with
// PM_TEST_CHILD=<mode> in its environment it plays that mode and exits
// before any test runs. Modes:
//   argv        writes each argument after the program name (UTF-8, NUL-ended)
//   streams     writes out1 (stdout), err1 (stderr), out2 (stdout); exit 3
//   env         writes its working folder, $PM_PROCESS_TEST and whether
//               standard input is empty, one per line
//   hang        sleeps forever
//   spawn-hang  starts a "hang" copy sharing its output, writes that copy's
//               process id and a line feed, then sleeps forever
// False in the test program itself.
bool IsChild();

// True when Windows is played by Wine.
bool UnderWine();

}  // namespace pm::platform::testchild
