#pragma once

// An answer that begins and never goes on, as a stalled model API does.

#include <httplib.h>

#include <atomic>
#include <string>

namespace pm::modelbackend {

// Streams `first` as a text/event-stream body, then sends nothing more until
// `stopping` is set or the client goes away. `stopping` must outlive the
// answer (it belongs to the backend, which stops the server before it goes).
void AnswerThenStall(httplib::Response& res,
                     std::string first,
                     const std::atomic<bool>& stopping);

}  // namespace pm::modelbackend
