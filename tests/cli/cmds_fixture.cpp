/*
 * Answers the client API from a scripted HTTP server and prepares a throwaway user whose
 * environment and config lead pm-client to it. A test sets the replies, writes a config with
 * WriteConfig, runs the program under Env and then examines the recorded requests. The token and
 * replies share one mutex, so setters and request handling do not overlap.
 */
#include "cmds_fixture.hpp"

#include "support/claude_tool.hpp"

#include <filesystem>
#include <fstream>

namespace pm::test {

CmdsServer::CmdsServer() {
  // The handler keeps `this`, so the object has to stay at the same address while the server runs.
  http.SetHandler([this](const RecordedRequest& req) { return Answer(req); });
}

void CmdsServer::SetToken(std::string token) {
  std::lock_guard<std::mutex> lock(mu_);
  token_ = std::move(token);
}

void CmdsServer::SetSettings(int status, std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  settings_ = Reply(status, std::move(body));
}

void CmdsServer::SetRuns(int status, std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  runs_ = Reply(status, std::move(body));
}

void CmdsServer::SetHarnesses(int status, std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  harnesses_ = Reply(status, std::move(body));
}

std::vector<RecordedRequest> CmdsServer::RequestsTo(
    const std::string& prefix) const {
  std::vector<RecordedRequest> out;
  for (const auto& r : http.Requests()) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (r.target.rfind(prefix, 0) == 0) {
      out.push_back(r);
    }
  }
  return out;
}

Reply CmdsServer::Answer(const RecordedRequest& req) {
  std::lock_guard<std::mutex> lock(mu_);
  // Checked before the path, so a wrong token gets 401 even for an unknown path.
  if (req.Header("Authorization") != "Bearer " + token_) {
    return Reply(401, R"({"error":"invalid agent token"})");
  }
  if (req.method == "GET" && req.target == "/api/client/settings") {
    return settings_;
  }
  // Matches by prefix to allow a query: "/api/client/runs?x=1" is answered, whereas the settings
  // path must match exactly.
  if (req.method == "GET" && req.target.rfind("/api/client/runs", 0) == 0) {
    return runs_;
  }
  if (req.method == "POST" && req.target == "/api/client/harnesses") {
    return harnesses_;
  }
  return Reply(404, R"({"error":"not found"})");
}

// The paths are built from `tmp`, so it must stay declared before them in the class.
CmdsTest::CmdsTest()
    : home(tmp.File("home")),
      xdg(tmp.File("xdg")),
      empty_bin(tmp.File("bin")),
      work(tmp.File("run")) {
  for (const auto& dir : {home, xdg, empty_bin, work}) {
    std::filesystem::create_directories(dir);
  }
}

CmdsEnv CmdsTest::Env(const std::string& path, const std::string& tz) const {
  CmdsEnv how;
  how.dir = work;
  // An empty optional removes a variable inherited from the test process. A proxy set on the host
  // could otherwise divert requests meant for the local server.
  how.env = {
      {"HOME", home},
      {"XDG_CONFIG_HOME", xdg},
      {"PATH", path.empty() ? empty_bin : path},
      {"TZ", tz},
      {"http_proxy", std::nullopt},
      {"https_proxy", std::nullopt},
      {"HTTP_PROXY", std::nullopt},
      {"HTTPS_PROXY", std::nullopt},
      {"all_proxy", std::nullopt},
      {"ALL_PROXY", std::nullopt},
  };
  return how;
}

std::string CmdsTest::DefaultConfig() const {
  return xdg + "/pm-client/config.json";
}

void CmdsTest::WriteConfig(const std::string& path,
                           const std::string& token,
                           const std::string& extra_members,
                           const std::string& server_url) const {
  std::filesystem::create_directories(
      std::filesystem::path(path).parent_path());
  std::string text = "{\n  \"server_url\": \"" +
                     (server_url.empty() ? server.URL() : server_url) +
                     "\",\n  \"token\": \"" + token +
                     "\",\n  \"workspace\": \"" + tmp.File("ws") + "\"" +
                     extra_members + "\n}\n";
  std::ofstream(path, std::ios::binary) << text;
}

std::string ClaudeBinDir() {
  const std::filesystem::path claude = pm::test::ClaudeBinary();
  // With an error code the check returns false on failure instead of throwing, so callers just get
  // the empty string.
  std::error_code ec;
  if (!std::filesystem::exists(claude, ec)) {
    return "";
  }
  return claude.parent_path().string();
}

std::string WithoutCarriageReturns(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Drops a carriage return only before a newline: "a\r\nb\rc" becomes "a\nb\rc". The bound
    // check keeps one at the very end.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      continue;
    }
    out += text[i];
  }
  return out;
}

}  // namespace pm::test
