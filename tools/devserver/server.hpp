#pragma once

#include "util/result.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "devserver/service.hpp"

namespace httplib {
class Server;
}

// The development server on a loopback socket: carries HTTP requests to a
// Service on a pool of worker threads.
namespace pm::devserver {

// True for addresses that stay on the machine: 127.0.0.0/8, ::1, localhost.
bool IsLoopbackHost(std::string_view host);

class Server {
 public:
  explicit Server(Service& service);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds `host` (loopback only) and `port` (0 = any free port) and serves
  // on background threads until Stop. Returns once the socket accepts
  // connections.
  util::Status Start(const std::string& host, int port);
  // The bound port; 0 before Start.
  [[nodiscard]] int port() const { return port_; }
  // Stops accepting, ends delayed replies early and waits for the worker
  // threads. Safe to call more than once.
  void Stop();

 private:
  // Waits `d` unless Stop comes first.
  void Hold(std::chrono::milliseconds d);

  Service& service_;
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
};

}  // namespace pm::devserver
