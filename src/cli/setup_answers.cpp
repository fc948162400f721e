/*
 * Asks the questions of the setup dialogue. Unless a value was already given, an ask function
 * prints its prompt, flushes it so that it shows before the read blocks, and takes one trimmed
 * line from the shared AnswerReader. Exhausted input reads as empty answers, so the dialogue still
 * runs to its end.
 */
#include "cli/setup_answers.hpp"

#include "platform/terminal.hpp"
#include "util/strings.hpp"

#include <charconv>
#include <istream>
#include <ostream>

namespace pm::cli {
namespace {

// A decimal integer with an optional sign, within 64 bits, and nothing else.
bool parseDecimal(std::string_view s, std::int64_t& out) {
  // from_chars accepts a minus sign but no plus, so the plus is removed here. The digit check
  // rejects a lone "+" and keeps "+-5" from passing as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') {
      return false;
    }
  }
  const char* begin = s.data();
  const char* end = begin + s.size();
  const auto [ptr, ec] = std::from_chars(begin, end, out, 10);
  // The whole text must be used up, so "12x" fails; an empty text or a number beyond 64 bits fails
  // through `ec`.
  return ec == std::errc() && ptr == end;
}

}  // namespace

AnswerReader::AnswerReader(std::istream& in) : input(in) {}

std::string AnswerReader::Next() {
  std::string line;
  // At the end of input getline keeps what it read before it; a failed
  // stream yields nothing more, so every later question takes its default.
  std::getline(input, line);
  return std::string(util::TrimSpace(line));
}

std::string askText(AnswerReader& in,
                    std::ostream& out,
                    std::string_view label,
                    const std::string& given) {
  if (!given.empty()) {
    return given;
  }
  out << label << ": " << std::flush;
  return in.Next();
}

std::string askSecret(AnswerReader& in,
                      std::ostream& out,
                      std::string_view label,
                      const std::string& given) {
  if (!given.empty()) {
    return given;
  }
  std::string answer;
  bool hidden = false;
  {
    // The guard lives only inside this block, so `hidden` carries its state out to the line break
    // below.
    const platform::EchoOff quiet;
    hidden = quiet.Active();
    out << label << ": " << std::flush;
    answer = in.Next();
  }
  if (hidden) {
    out << "\n" << std::flush;
  }
  return answer;
}

bool askYes(AnswerReader& in,
            std::ostream& out,
            std::string_view prompt,
            bool default_yes) {
  out << prompt << std::flush;
  const std::string answer = util::ToLower(in.Next());
  if (answer.empty()) {
    return default_yes;
  }
  return answer == "y" || answer == "yes";
}

std::int64_t askInt(AnswerReader& in,
                    std::ostream& out,
                    std::string_view label,
                    std::int64_t default_value) {
  out << label << " [" << default_value << "]: " << std::flush;
  const std::string answer = in.Next();
  if (answer.empty()) {
    return default_value;
  }
  std::int64_t n = 0;
  // Zero and negative numbers parse but are refused here: "+7" gives 7, while "0" and "-7" keep
  // the default.
  if (parseDecimal(answer, n) && n > 0) {
    return n;
  }
  out << "Not a positive number — keeping " << default_value << "\n";
  return default_value;
}

}  // namespace pm::cli
