#pragma once

namespace pm::platform::testchild {

// The test program doubles as a child for the process tests: started with
// PM_TEST_CHILD=<mode> in its environment it plays that mode and exits
// before any test runs. Modes:
//   argv        writes each argument after the program name (UTF-8, NUL-ended)
//   env         writes its working folder, $PM_PROCESS_TEST and whether
//               standard input is empty, one per line
//   hang        sleeps forever
// False in the test program itself.
bool IsChild();

// True when Windows is played by Wine (test::UnderWine, kept under this
// name for the suites that use it).
bool UnderWine();

}  // namespace pm::platform::testchild
