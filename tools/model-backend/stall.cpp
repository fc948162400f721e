/*
 * Sends one opening chunk, then holds the response open by polling until the backend stops or the
 * client leaves.
 */
#include "stall.hpp"

#include <chrono>
#include <memory>
#include <thread>
#include <utility>

namespace pm::modelbackend {

void AnswerThenStall(httplib::Response& res,
                     std::string first,
                     const std::atomic<bool>& stopping) {
  // Shared, since the lambda is not mutable and its copies must agree on this flag.
  auto sent = std::make_shared<bool>(false);
  res.set_chunked_content_provider(
      "text/event-stream",
      [&stopping, first = std::move(first), sent](std::size_t /*offset*/,
                                                  httplib::DataSink& sink) {
        if (!*sent) {
          *sent = true;
          return sink.write(first.data(), first.size());
        }
        // Paces the polling, so a stop is noticed after roughly 50 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return !stopping.load() && sink.is_writable();
      });
}

}  // namespace pm::modelbackend
