#pragma once

// Whole iterations and runs of the worker against the development server
// (in-process, on loopback), with a scripted harness in place of the tool.

#include "runner/runner.hpp"
#include "runner/runner_fakes.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devserver/server.hpp"
#include "devserver/service.hpp"

namespace pm::runner {

using namespace std::chrono_literals;

constexpr const char* kToken = "pmat_secret-token";
constexpr const char* kSession = "0b5e2a8c-1111-4222-8333-944455556666";
constexpr const char* kFreshSession = "1c6f3b9d-2222-4333-8444-a55566667777";

// What one scripted launch does.
struct Script {
  std::vector<std::string> lines;
  harness::Facts result;  // what the tool's observer would have gathered
  std::optional<util::Error> error;
  bool wait_for_cancel = false;
  std::chrono::milliseconds hold{0};
  // Printed every `tick` until the launch is cancelled (with wait_for_cancel).
  std::string tick_line{};
  std::chrono::milliseconds tick{0};
};

// Plays scripts in place of the Claude Code tool and records every launch.
class ScriptedHarness : public harness::Harness {
 public:
  std::function<Script(const harness::LaunchSpec&)> script;

  util::Result<std::string> Detect() const override {
    return std::string("/bin/true");
  }
  util::Status Launch(const util::Context& ctx,
                      const harness::LaunchSpec& spec,
                      const harness::LineFn& on_line,
                      harness::RunResult& result) const override {
    {
      std::lock_guard lock(mu_);
      launches_.push_back(spec);
    }
    const int now = ++running_;
    int seen = max_running_.load();
    while (now > seen && !max_running_.compare_exchange_weak(seen, now)) {
    }
    const Script s = script(spec);
    for (const auto& line : s.lines) {
      on_line(line + "\n");
    }
    if (s.hold.count() > 0) {
      (void)ctx.WaitFor(s.hold);  // a cancel ends the hold early
    }
    if (s.wait_for_cancel && s.tick.count() > 0) {
      while (ctx.WaitFor(s.tick)) {
        on_line(s.tick_line + "\n");
      }
    }
    if (s.wait_for_cancel) {
      ctx.Wait();
    }
    --running_;
    result = harness::RunResult{};
    harness::Conclude(s.result, spec, spec.Resume, result);
    if (s.wait_for_cancel) {
      if (s.error) {
        return *s.error;
      }
      return util::Errorf("harness run failed: %w", *ctx.Err());
    }
    if (s.error) {
      return *s.error;
    }
    return util::Ok();
  }
  std::vector<std::string> MCPRegisterCommand(
      const std::string&, const std::string&) const override {
    return {};
  }
  std::vector<std::string> MCPRemoveCommand() const override { return {}; }
  std::string Name() const override { return "claude-code"; }
  bool ResumableSessionID(const std::string& id) const override {
    return id.size() == 36;
  }
  // Lines starting "Reconnecting" show no progress, as for Codex.
  bool ShowsProgress(std::string_view line) const override {
    return !waiting_lines || line.rfind("Reconnecting", 0) != 0;
  }
  bool waiting_lines = false;

  std::vector<harness::LaunchSpec> launches() const {
    std::lock_guard lock(mu_);
    return launches_;
  }
  int maxRunning() const { return max_running_.load(); }

 private:
  mutable std::mutex mu_;
  mutable std::vector<harness::LaunchSpec> launches_;
  mutable std::atomic<int> running_{0};
  mutable std::atomic<int> max_running_{0};
};

inline devserver::Todo NewTodo(const std::string& id,
                               const std::string& status = "new") {
  devserver::Todo t;
  t.id = id;
  t.title = "todo " + id;
  t.status = status;
  t.ai_task = true;
  t.ai_ready = true;
  return t;
}

inline harness::Facts FinishedResult(const std::string& session) {
  harness::Facts r;
  r.sessionID = session;
  r.model = "claude-test-model";
  r.usage = harness::RunUsage{60, 5, 65, 0.25};
  r.pallmark = harness::MCPHealth::Up();
  return r;
}

class WorkerTest : public ::testing::Test {
 protected:
  // Starts the server with `todos` and a worker over the test's folder;
  // `adjust` changes the configuration first.
  void Start(std::vector<devserver::Todo> todos,
             std::int64_t concurrency = 1,
             const std::function<void(config::Config&)>& adjust = {}) {
    devserver::Seed seed;
    seed.todos = std::move(todos);
    seed.settings = settings_;
    devserver::ServiceOptions opts;
    opts.token = kToken;
    service_ = std::make_unique<devserver::Service>(opts, seed);
    server_ = std::make_unique<devserver::Server>(*service_);
    ASSERT_TRUE(server_->Start("127.0.0.1", 0));

    config::Config cfg;
    cfg.ServerURL = "http://127.0.0.1:" + std::to_string(server_->port()) + "/";
    cfg.Token = kToken;
    cfg.Workspace = dir_.path().string();
    cfg.Concurrency = concurrency;
    cfg.ApplyDefaults();
    if (adjust) {
      adjust(cfg);
    }
    harness_ = std::make_shared<ScriptedHarness>();
    harness_->script = [](const harness::LaunchSpec&) {
      return Script{{}, FinishedResult(kSession), {}, false, {}};
    };
    auto log = std::make_shared<util::Logger>(
        [] {
          return util::Time{
              std::chrono::time_point_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now()),
              0};
        },
        [this](std::string_view line) {
          std::lock_guard lock(log_mu_);
          log_.emplace_back(line.substr(line.find(' ') + 1));
        });
    runner_ = New(harness_, log, cfg, inventory_, clock_);
    // Parallel starts are spaced only in the tests about that.
    runner_->StartSpacing = 0s;
  }

  void TearDown() override {
    // Closing the clients' pooled connections first lets the server stop at
    // once instead of waiting out its keep-alive time.
    runner_.reset();
    if (server_) {
      server_->Stop();
    }
  }

  std::vector<std::string> Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }
  bool Logged(const std::string& needle) {
    const auto lines = Log();
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) {
      return l.find(needle) != std::string::npos;
    });
  }
  // The harness lists the server received, oldest first, as JSON text.
  std::vector<std::string> Reports() {
    return service_->WithStore([](devserver::Store& s) {
      std::vector<std::string> out;
      for (const auto& r : s.reports()) {
        out.push_back(r.harnesses.dump());
      }
      return out;
    });
  }
  // Makes the server refuse the next harness report.
  void RefuseNextReport() {
    devserver::HttpRequest req;
    req.method = "POST";
    req.target = "/_dev/faults";
    req.body =
        R"({"path_prefix":"/api/client/harnesses","status":400,"count":1})";
    ASSERT_EQ(service_->Serve(req).status, 204);
  }
  std::vector<devserver::Run> Runs() {
    return service_->WithStore([](devserver::Store& s) { return s.runs(); });
  }
  devserver::Todo TodoState(const std::string& id) {
    return service_->WithStore(
        [&](devserver::Store& s) { return *s.FindTodo(id); });
  }

  test::TempDir dir_;
  // The account's settings the server starts with.
  devserver::Settings settings_;
  std::unique_ptr<devserver::Service> service_;
  std::unique_ptr<devserver::Server> server_;
  std::shared_ptr<ScriptedHarness> harness_;
  std::shared_ptr<FakeInventory> inventory_ = std::make_shared<FakeInventory>();
  std::shared_ptr<test::ManualClock> clock_ =
      std::make_shared<test::ManualClock>();
  std::unique_ptr<Runner> runner_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

}  // namespace pm::runner
