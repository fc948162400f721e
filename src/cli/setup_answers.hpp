#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

// The questions of the setup dialogue and the reader of their answers.
namespace pm::cli {

// Reads the answers of one dialogue, one line each, from one input stream.
// Made once per dialogue and shared by every question, so that answers piped
// in line by line are taken in order.
class AnswerReader {
 public:
  explicit AnswerReader(std::istream& in);

  // The next line without its line feed, surrounding white space (a carriage
  // return too) removed. End of input or a read error is not an error: the
  // answer is whatever came before it, often the empty text. Blocks until a
  // line feed or the end of input.
  std::string Next();

 private:
  std::istream& input;
};

// `given` unchanged when non-empty (nothing printed or read); otherwise
// prints "<label>: " to `out` and returns the next answer. No default, no
// second question: an empty answer is the empty text.
std::string askText(AnswerReader& in,
                    std::ostream& out,
                    std::string_view label,
                    const std::string& given);

// askText for a secret: when standard input is a terminal, what is typed is
// not shown (echo is off from before the label is printed until the answer
// is read) and the line break that ends it is printed instead. Piped answers
// are read as askText reads them.
std::string askSecret(AnswerReader& in,
                      std::ostream& out,
                      std::string_view label,
                      const std::string& given);

// Prints `prompt` as it is (it ends in "[Y/n] " or "[y/N] ") and reads an
// answer: empty gives `default_yes`, "y" or "yes" in any letter case gives
// true, anything else false.
bool askYes(AnswerReader& in,
            std::ostream& out,
            std::string_view prompt,
            bool default_yes);

// Prints "<label> [<default>]: " and reads an answer: empty gives the default
// silently, a decimal integer above 0 (a sign allowed) gives that number;
// anything else prints "Not a positive number — keeping <default>" and gives
// the default. Never asks twice.
std::int64_t askInt(AnswerReader& in,
                    std::ostream& out,
                    std::string_view label,
                    std::int64_t default_value);

}  // namespace pm::cli
