#include "selfupdate/trial_run.hpp"

#include "platform/process.hpp"
#include "util/error.hpp"
#include "util/strings.hpp"
#include "util/time.hpp"

#include <algorithm>
#include <string_view>

namespace pm::selfupdate {
namespace {

constexpr std::string_view kVersionLinePrefix = "pm-client ";

util::Error broken(const util::Error& err) {
  return util::Error::WithDetail(err.Message(), BrokenRelease{});
}

// What the program printed, for a message: trimmed, quoted with escapes (it
// is text from outside), and marked where it was cut.
std::string printed(const platform::CombinedResult& ran) {
  std::string text = util::Quote(util::TrimSpace(ran.output));
  if (ran.truncated) {
    text += "…";
  }
  return text;
}

// The version named on the first line "pm-client VERSION" of `output`, or
// "". Other lines (warnings on standard error) are passed over, and so is a
// version with a blank or a character beyond printable ASCII in it.
std::string versionLine(std::string_view output) {
  while (!output.empty()) {
    const auto end = output.find('\n');
    const std::string_view line = util::TrimSpace(output.substr(0, end));
    if (util::HasPrefix(line, kVersionLinePrefix)) {
      const std::string_view version =
          util::TrimSpace(line.substr(kVersionLinePrefix.size()));
      // Printable ASCII only: it goes into messages as it is.
      const bool plain =
          std::all_of(version.begin(), version.end(), [](char c) {
            return c > ' ' && c < 0x7f;
          });
      if (!version.empty() && plain) {
        return std::string(version);
      }
    }
    if (end == std::string_view::npos) {
      break;
    }
    output.remove_prefix(end + 1);
  }
  return {};
}

}  // namespace

util::Result<std::string> TrialRun(const util::Context& ctx,
                                   const std::string& path,
                                   std::chrono::nanoseconds timeout) {
  const platform::CombinedResult ran = platform::RunCombined(
      ctx, {path, "version"}, timeout, kMaxTrialOutputBytes);
  if (auto err = ctx.Err()) {
    return *err;
  }
  if (!ran.exit) {
    return broken(util::Errorf("the downloaded program does not start: %v",
                               ran.status.error()));
  }
  if (ran.exit->canceled) {
    return broken(util::Errorf(
        "the downloaded program does not start: no answer to \"version\" "
        "within %s%s",
        util::FormatDuration(timeout),
        ran.output.empty() ? std::string()
                           : ", after printing " + printed(ran)));
  }
  // Started and ended badly: the loader's or the program's own words say
  // why.
  if (!ran.exit->Success()) {
    if (ran.output.empty()) {
      return broken(util::Errorf(
          "the downloaded program does not start (%v) and prints nothing",
          ran.status.error()));
    }
    return broken(util::Errorf("the downloaded program does not start (%v): %s",
                               ran.status.error(),
                               printed(ran)));
  }
  std::string version = versionLine(ran.output);
  if (version.empty()) {
    return broken(util::Errorf("the downloaded program names no version: %s",
                               printed(ran)));
  }
  return version;
}

}  // namespace pm::selfupdate
