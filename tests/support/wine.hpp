#pragma once

namespace pm::test {

// True when the tests run on Windows as Wine plays it; false on POSIX.
bool UnderWine();

}  // namespace pm::test
