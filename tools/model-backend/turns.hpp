#pragma once

// How every API's backend plays its script: the turns in order, each for
// as many requests as its repeat count, and the ids of its answers.

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace pm::modelbackend {

// Where a backend is in its script's turns. Not thread-safe: the backend
// holds its lock around each call.
class TurnCursor {
 public:
  // The turn the next request takes, not taken yet, and its index; nullptr
  // and -1 once the turns are used up.
  template <class T>
  const T* Peek(const std::vector<T>& turns, int& index) {
    while (current < turns.size() && used >= turns[current].repeat) {
      ++current;
      used = 0;
    }
    if (current >= turns.size()) {
      index = -1;
      return nullptr;
    }
    index = static_cast<int>(current);
    return &turns[current];
  }

  // Counts one request of the turn Peek gave.
  void Take() { ++used; }

  // The turn for the next request, taken, and its index; nullptr and -1
  // once the turns are used up.
  template <class T>
  const T* Next(const std::vector<T>& turns, int& index) {
    const T* turn = Peek(turns, index);
    if (turn != nullptr) {
      Take();
    }
    return turn;
  }

 private:
  std::size_t current = 0;
  int used = 0;
};

// An answer's id: `prefix`, an underscore and `n` in at least six digits.
inline std::string NumberedID(const char* prefix, unsigned long long n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s_%06llu", prefix, n);
  return buf;
}

}  // namespace pm::modelbackend
