#include "platform/args.hpp"

namespace pm::platform {

struct Utf8Args::Impl {};

Utf8Args::Utf8Args(int argc, char** argv) : argCount(argc), argValues(argv) {}

Utf8Args::~Utf8Args() = default;

}  // namespace pm::platform
