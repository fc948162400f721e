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
  explicit Server(Service& served);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds `host` (loopback only) and `port` (0 = any free port) and serves
  // on background threads until Stop. Returns once the socket accepts
  // connections.
  util::Status Start(const std::string& host, int port);
  // The bound port; 0 before Start.
  [[nodiscard]] int port() const { return boundPort; }
  // Stops accepting, ends delayed replies early and waits for the worker
  // threads. Safe to call more than once.
  void Stop();

 private:
  // Waits `d` unless Stop comes first.
  void hold(std::chrono::milliseconds d);

  Service& service;
  std::unique_ptr<httplib::Server> http;
  std::thread thread;
  int boundPort = 0;
  std::mutex mu;
  std::condition_variable stopCv;
  bool stopping = false;
};

}  // namespace pm::devserver
