#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace pm::util {

// A sentinel error identity. Declare one static object per sentinel; errors are
// recognised by the object's address, never by its text.
struct ErrorKind {
  std::string_view text;
};

inline constexpr ErrorKind kErrCanceled{"context canceled"};
inline constexpr ErrorKind kErrDeadlineExceeded{"context deadline exceeded"};

// An immutable error value: a complete message plus optional identity (kind),
// optional typed detail and the errors it wraps. Cheap to copy.
class Error {
 public:
  // A plain error with this message.
  static Error New(std::string message);
  // The sentinel error of `kind`; its message is the kind's text.
  static Error Of(const ErrorKind& kind);
  // An error carrying a typed detail that callers can find with As<D>().
  template <class D>
  static Error WithDetail(std::string message, D detail) {
    auto node = std::make_shared<Node>();
    node->message = std::move(message);
    node->detail = std::move(detail);
    return Error(std::move(node));
  }
  // Joins several errors: the message is theirs joined by line feeds, and each
  // stays recognisable. `errors` must not be empty.
  static Error Join(std::vector<Error> errors);

  // A new error whose message is "context: <this message>" and which wraps this
  // one.
  [[nodiscard]] Error Wrap(std::string_view context) const;

  [[nodiscard]] const std::string& Message() const {
    return sharedNode->message;
  }

  // Internal node; public so the free helpers below can walk the chain.
  struct Node {
    std::string message;
    const ErrorKind* kind = nullptr;
    std::any detail;
    std::vector<Error> causes;
  };
  [[nodiscard]] const Node& node() const { return *sharedNode; }
  static Error FromNode(std::shared_ptr<const Node> node) {
    return Error(std::move(node));
  }

 private:
  explicit Error(std::shared_ptr<const Node> node)
      : sharedNode(std::move(node)) {}
  std::shared_ptr<const Node> sharedNode;
};

// True when `err` or anything it wraps is the sentinel `kind`.
bool Is(const Error& err, const ErrorKind& kind);

// The first detail of type D found in `err` or what it wraps, or nullptr.
template <class D>
const D* As(const Error& err) {
  if (const D* d = std::any_cast<D>(&err.node().detail)) {
    return d;
  }
  for (const Error& cause : err.node().causes) {
    if (const D* d = As<D>(cause)) {
      return d;
    }
  }
  return nullptr;
}

// One argument of Errorf. Its constructors convert implicitly, so that
// Errorf's arguments are written as plain values.
class FmtArg {
 public:
  // NOLINTNEXTLINE(google-explicit-constructor)
  FmtArg(std::string_view s) : formatted(s) {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  FmtArg(std::string s) : formatted(std::move(s)) {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  FmtArg(const char* s) : formatted(s) {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  FmtArg(const Error& e) : formatted(e.Message()), wrapped(&e) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> &&
           !std::is_same_v<I, char>)
      // NOLINTNEXTLINE(google-explicit-constructor)
      FmtArg(I i)
      : formatted(std::to_string(i)) {}

  [[nodiscard]] std::string_view text() const { return formatted; }
  [[nodiscard]] const Error* error() const { return wrapped; }

 private:
  std::string formatted;
  const Error* wrapped = nullptr;
};

// Formats a message with printf-like verbs and wraps the %w arguments:
//   %s text, %d integer, %q quoted text (Go-style escapes), %v plain text of
//   any argument (an error's message, not wrapped), %w an error's message,
//   wrapped so that Is/As still find it. %% is a literal percent sign.
Error ErrorfArgs(std::string_view format, const std::vector<FmtArg>& args);

template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return ErrorfArgs(format, std::vector<FmtArg>{FmtArg(args)...});
}

// The sentinel's error, for returning: `return Err(kErrUpdated);`
inline Error Err(const ErrorKind& kind) { return Error::Of(kind); }

}  // namespace pm::util
