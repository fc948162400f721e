#include "api/client.hpp"
#include "cli/commands.hpp"
#include "cli/flags.hpp"
#include "config/config.hpp"
#include "runner/prompts.hpp"
#include "util/context.hpp"
#include "util/strings.hpp"

#include <iostream>

namespace pm::cli {
namespace {

// Standard output carries the prompt text only, so that it can be redirected
// into a file: the reason why the pre-prompt is missing goes to standard
// error.
void fallBack(const std::string& reason) {
  std::cerr << "note: " << util::EscapeUnprintable(reason) << "\n"
            << "note: showing the built-in routine — a configured account "
               "pre-prompt would precede it\n"
            << std::flush;
  std::cout << runner::BuiltinRoutine();
}

}  // namespace

util::Status CmdPrompt(const Args& args) {
  FlagSet fs("prompt");
  const bool& only_default =
      fs.Bool("default", false, "print only the built-in pm-fix-todos routine");
  const std::string& config_flag =
      fs.String("config", "", "config file location");
  // Whatever follows the flags is ignored.
  if (auto st = fs.Parse(args); !st) {
    return st;
  }
  if (only_default) {
    std::cout << runner::BuiltinRoutine();
    return util::Ok();
  }

  // From here on no failure fails the command: the routine is always shown.
  auto path = configPath(config_flag);
  if (!path) {
    fallBack(path.error().Message());
    return util::Ok();
  }
  auto cfg = config::Load(*path);
  if (!cfg) {
    fallBack("no readable config: " + cfg.error().Message());
    return util::Ok();
  }
  const api::Client client(cfg->ServerURL, cfg->Token);
  auto settings = client.Settings(util::Context());
  if (!settings) {
    fallBack("could not fetch the account pre-prompt: " +
             settings.error().Message());
    return util::Ok();
  }
  std::cout << runner::BuildSystemPrompt(settings->PrePrompt);
  return util::Ok();
}

}  // namespace pm::cli
