// A command's flags: the arguments are the input split at zero bytes,
// parsed by a set with one flag of each kind.
#include "cli/flags.hpp"

#include <sstream>
#include <string>
#include <vector>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::vector<std::string> args;
  std::string_view rest = pm::fuzz::Text(data, size);
  while (!rest.empty() && args.size() < 64) {
    const auto end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view()
                                         : rest.substr(end + 1);
  }
  std::ostringstream err;
  pm::cli::FlagSet fs("fuzz", err);
  (void)fs.String("server", "", "site");
  (void)fs.Bool("check", false, "only check");
  (void)fs.Int("interval", 0, "minutes");
  const auto st = fs.Parse(args);
  pm::fuzz::Check(fs.Args().size() <= args.size(), "positional arguments");
  (void)st;
  for (const auto& arg : args) {
    std::int64_t n = 0;
    std::string why;
    (void)pm::cli::ParseFlagInt(arg, n, why);
  }
  return 0;
}
