/*
 * Hands the command-line arguments to pm::cli::Main and returns its result.
 */
#include "cli/main.hpp"

#include "platform/args.hpp"

int main(int argc, char** argv) {
  const pm::platform::Utf8Args args(argc, argv);
  return pm::cli::Main(args.argc(), args.argv());
}
