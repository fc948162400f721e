#include "support/wine.hpp"

namespace pm::test {

bool UnderWine() { return false; }

}  // namespace pm::test
