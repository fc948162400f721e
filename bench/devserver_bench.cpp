// Requests to the development server on one kept-alive connection, as the
// worker and the demo make them: an MCP tool call, the session correction
// after a run (set_todo_agent) and a REST read. Each reply has a body, so a
// server that waits on the client's delayed acknowledgement shows here.
#include "api/client.hpp"
#include "mcp/client.hpp"
#include "util/context.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "devserver/server.hpp"
#include "devserver/service.hpp"

namespace pm::devserver {
namespace {

constexpr const char* kToken = "bench-token";

// One development server with two AI todos for the whole program.
struct Site {
  Site() {
    Seed seed;
    for (const char* id : {"1", "2"}) {
      Todo t;
      t.id = id;
      t.title = std::string("todo ") + id;
      t.status = "new";
      t.ai_task = true;
      t.ai_ready = true;
      seed.todos.push_back(t);
    }
    ServiceOptions opts;
    opts.token = kToken;
    service = std::make_unique<Service>(opts, seed);
    server = std::make_unique<Server>(*service);
    if (!server->Start("127.0.0.1", 0)) {
      std::fprintf(stderr, "devserver_bench: cannot start the server\n");
      std::abort();
    }
    url = "http://127.0.0.1:" + std::to_string(server->port());
  }
  std::unique_ptr<Service> service;
  std::unique_ptr<Server> server;
  std::string url;
};

Site& TheSite() {
  static Site site;
  return site;
}

void BM_McpListTodos(benchmark::State& state) {
  const mcp::Client client(TheSite().url, kToken);
  for (auto _ : state) {
    auto todos = client.ListAITodos(util::Context());
    if (!todos || todos->size() != 2) {
      state.SkipWithError("list_todos failed");
      return;
    }
  }
}
BENCHMARK(BM_McpListTodos)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_McpSessionCorrection(benchmark::State& state) {
  const mcp::Client client(TheSite().url, kToken);
  for (auto _ : state) {
    if (!client.SetTodoAgent(util::Context(), "1", "session-1", "", "")) {
      state.SkipWithError("set_todo_agent failed");
      return;
    }
  }
}
BENCHMARK(BM_McpSessionCorrection)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_RestSettings(benchmark::State& state) {
  const api::Client client(TheSite().url, kToken);
  for (auto _ : state) {
    if (!client.Settings(util::Context())) {
      state.SkipWithError("settings failed");
      return;
    }
  }
}
BENCHMARK(BM_RestSettings)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace pm::devserver
