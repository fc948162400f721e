/*
 * Builds error trees and searches them. Each function that makes an error fills a fresh node,
 * message included, and then hands it over as a pointer to const, so copies of an error can share
 * it. Wrapped errors are kept as causes, which Is walks recursively.
 */
#include "util/error.hpp"

#include "util/assert.hpp"
#include "util/strings.hpp"

#include <algorithm>

namespace pm::util {

Error Error::New(std::string message) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  return Error(std::move(node));
}

Error Error::Of(const ErrorKind& kind) {
  auto node = std::make_shared<Node>();
  node->message = std::string(kind.text);
  // Only the address is kept, so the kind must outlive the errors made from it.
  node->kind = &kind;
  return Error(std::move(node));
}

Error Error::Join(std::vector<Error> errors) {
  PM_ASSERT(!errors.empty());
  auto node = std::make_shared<Node>();
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) {
      node->message += '\n';
    }
    node->message += errors[i].Message();
  }
  // Moved only now, since the loop above still reads the messages.
  node->causes = std::move(errors);
  return Error(std::move(node));
}

Error Error::Wrap(std::string_view context) const {
  auto node = std::make_shared<Node>();
  node->message.reserve(context.size() + 2 + Message().size());
  node->message.append(context);
  node->message += ": ";
  node->message += Message();
  node->causes.push_back(*this);
  return Error(std::move(node));
}

bool Is(const Error& err, const ErrorKind& kind) {
  return err.node().kind == &kind ||
         std::ranges::any_of(err.node().causes, [&](const Error& cause) {
           return Is(cause, kind);
         });
}

Error ErrorfArgs(std::string_view format, const std::vector<FmtArg>& args) {
  auto node = std::make_shared<Error::Node>();
  std::string& out = node->message;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    // A percent sign that ends the format has no verb and is copied as it is.
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    const char verb = format[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // Arguments are taken from left to right and %% takes none, so "%d%% of %s" needs exactly two.
    PM_ASSERT(next < args.size() && "Errorf: missing argument");
    const FmtArg& arg = args[next++];
    switch (verb) {
      case 'q':
        out += Quote(arg.text());
        break;
      case 'w':
        PM_ASSERT(arg.error() != nullptr && "Errorf: %w needs an error");
        out += arg.text();
        // The argument only points to the caller's error; this copy shares its node and keeps it
        // alive after the call.
        node->causes.push_back(*arg.error());
        break;
      default:  // %s %d %v
        out += arg.text();
    }
  }
  PM_ASSERT(next == args.size() && "Errorf: too many arguments");
  return Error::FromNode(std::move(node));
}

}  // namespace pm::util
