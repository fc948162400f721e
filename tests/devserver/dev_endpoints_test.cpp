/*
 * Tests the server's control endpoints and download area over HTTP, and its request log and seed
 * parser by direct calls. The HTTP tests change something through one endpoint and read it back
 * through another, so they show that the change reached the shared state and not just that the
 * request was accepted. The store and seed tests need no running server.
 */
#include "support/source_tree.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>

#include "devserver_fixture.hpp"

namespace pm::devserver::test {
namespace {

using DevEndpointsTest = DevServerTest;

TEST_F(DevEndpointsTest, TodosCanBeAddedReplacedAndResetToTheSeed) {
  auto client = NewClient();
  auto added = client->Post(
      "/_dev/todos",
      R"({"id":"12","title":"Twelve","ai_task":true,"ai_ready":true,"status":"new"})",
      "application/json");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status, 204);
  auto replaced = client->Post(
      "/_dev/todos",
      R"({"todos":[{"id":"7","title":"Seven again","ai_task":true,"ai_ready":false}]})",
      "application/json");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->status, 204);
  json::Value todos = State()["todos"];
  EXPECT_EQ(todos.size(), 6u);
  EXPECT_EQ(FindById(todos, "12")["title"], "Twelve");
  EXPECT_EQ(FindById(todos, "7")["title"], "Seven again");
  EXPECT_EQ(FindById(todos, "7")["ai_ready"], false);

  auto only =
      client->Post("/_dev/todos",
                   R"({"replace":true,"todos":[{"id":"1","ai_task":true}]})",
                   "application/json");
  ASSERT_TRUE(only);
  EXPECT_EQ(State()["todos"].size(), 1u);

  auto bad =
      client->Post("/_dev/todos", R"({"title":"no id"})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);

  // Leaves a run and a fault behind so that the reset has something to clear. The fault covers
  // only /downloads/ and so does not disturb the calls that follow.
  ASSERT_TRUE(Post("/api/client/runs", R"({"harness":"claude-code"})"));
  AddFault(R"({"path_prefix":"/downloads/","status":500})");
  // A reset needs no body (curl -X POST), and restores the seed.
  auto reset = client->Post("/_dev/reset");
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->status, 204);
  json::Value state = State();
  EXPECT_EQ(state["todos"].size(), 5u);
  EXPECT_EQ(FindById(state["todos"], "7")["title"], "Seven");
  EXPECT_TRUE(state["runs"].empty());
  EXPECT_TRUE(state["requests"].empty());
  EXPECT_TRUE(state["faults"].empty());
  // Run ids start over.
  EXPECT_EQ(
      BodyJson(Post("/api/client/runs", R"({"harness":"claude-code"})"))["id"],
      "run-1");
}

TEST_F(DevEndpointsTest, SettingsCanBeChanged) {
  auto res =
      NewClient()->Post("/_dev/settings",
                        R"({"pre_prompt":"","model":"opus","effort":"high"})",
                        "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  auto settings = Get("/api/client/settings");
  ASSERT_TRUE(settings);
  // Compared as text, so the member order counts too. The harness was not sent but must still be
  // in the reply.
  EXPECT_EQ(settings->body,
            R"({"pre_prompt":"","harness":"","model":"opus","effort":"high"})");
}

TEST_F(DevEndpointsTest, DownloadAreaServesPlainFilesWithoutToken) {
  pm::test::TempDir dir;
  dir.Write("version.txt", "0.14.0-prod\n");
  const std::string sums =
      "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08  "
      "pm-client-windows-amd64.exe\n";
  dir.Write("SHA256SUMS", sums);
  // The length is explicit because the content holds a zero byte: 5 bytes up to \xff plus 7 for "
  // binary" make 12. Without it the string would end after "MZ".
  dir.Write("pm-client-windows-amd64.exe",
            std::string("MZ\0\x01\xff binary", 12));
  std::filesystem::create_directories(dir.path() / "sub");
  dir.Write("sub/inner.txt", "hidden");
  ServiceOptions options;
  options.downloads = dir.path();
  // Replaces the running server with one that has a download folder. The port may change, which is
  // fine because Get opens a new client each time.
  Start(StandardSeed(), options);

  struct Case {
    const char* path;
    int status;
    std::string body;
  };
  // Only files directly in the folder are served. A subfolder, a file inside it and encoded parent
  // paths all look the same as a missing file.
  const Case cases[] = {
      {"/downloads/version.txt", 200, "0.14.0-prod\n"},
      {"/downloads/SHA256SUMS", 200, sums},
      {"/downloads/pm-client-windows-amd64.exe",
       200,
       std::string("MZ\0\x01\xff binary", 12)},
      {"/downloads/missing.exe", 404, ""},
      {"/downloads/", 404, ""},
      {"/downloads/sub", 404, ""},
      {"/downloads/sub/inner.txt", 404, ""},
      {"/downloads/..%2Fversion.txt", 404, ""},
      {"/downloads/%2E%2E", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = Get(c.path, "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(res->body, c.body);
    } else {
      EXPECT_NE(res->body.find("404"), std::string::npos);
    }
  }
  // The file exists, so the wrong verb gives 405 rather than 404.
  auto post = Post("/downloads/version.txt", "{}", "");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
}

TEST_F(DevEndpointsTest, WithoutDownloadFolderEverythingIsMissing) {
  auto res = Get("/downloads/version.txt", "");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

TEST(StoreTest, RequestLogIsBounded) {
  Store store{Seed{}};
  // Ten entries too many: /r0 to /r9 are dropped as the oldest, so the first one kept is /r10.
  const std::size_t total = Store::kMaxRequests + 10;
  for (std::size_t i = 0; i < total; ++i) {
    RequestEntry e;
    e.method = "GET";
    e.target = "/r" + std::to_string(i);
    // Five bytes over the limit. The log keeps the first kMaxLoggedBody bytes but still reports
    // the full size.
    e.body = std::string(Store::kMaxLoggedBody + 5, 'x');
    store.LogRequest(std::move(e));
  }
  json::Writer w;
  // WriteStateMembers writes only members, so the caller has to open and close the object around
  // them.
  w.BeginObject();
  store.WriteStateMembers(w);
  w.EndObject();
  auto state = json::Parse(w.str());
  ASSERT_TRUE(state);
  json::Value requests = (*state)["requests"];
  ASSERT_EQ(requests.size(), Store::kMaxRequests);
  EXPECT_EQ((*state)["requests_dropped"], 10);
  EXPECT_EQ(requests[0]["path"], "/r10");
  EXPECT_EQ(requests[0]["body"].get<std::string>().size(),
            Store::kMaxLoggedBody);
  EXPECT_EQ(requests[0]["body_size"], Store::kMaxLoggedBody + 5);
  EXPECT_EQ(requests[0]["body_truncated"], true);
}

TEST(SeedTest, BadSeedsNameTheProblem) {
  struct Case {
    const char* name;
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {"todo without id", R"({"todos":[{"title":"x"}]})", "id"},
      {"todos not a list", R"({"todos":{}})", "todos"},
      {"run with a bad time",
       R"({"runs":[{"id":"r","started_at":"yesterday"}]})",
       "started_at"},
      {"status not text", R"({"todos":[{"id":"1","status":3}]})", "status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The samples must be valid JSON, because the error under test is the one from ParseSeed, not
    // from the parser.
    auto seed = ParseSeed(json::Parse(c.json).value());
    ASSERT_FALSE(seed);
    // Looks only for the name of the offending field, so the rest of the message can be reworded
    // freely.
    EXPECT_NE(seed.error().Message().find(c.want), std::string::npos)
        << seed.error().Message();
  }
}

TEST(SeedTest, DemoSeedLoads) {
  const std::filesystem::path demo =
      pm::test::SourcePath("tools/devserver/seed/demo.json");
  auto seed = LoadSeedFile(demo);
  ASSERT_TRUE(seed) << seed.error().Message();
  EXPECT_TRUE(seed->runs.empty());
  std::vector<std::string> ready;
  bool has_plan = false;
  for (const Todo& t : seed->todos) {
    if (t.ai_task && t.ai_ready) {
      ready.push_back(t.id);
      // A task that is marked ready must say what to do.
      EXPECT_FALSE(t.ai_instructions.empty()) << t.id;
    }
    has_plan = has_plan || t.ai_plan;
  }
  EXPECT_EQ(ready, (std::vector<std::string>{"7", "8", "9", "11"}));
  EXPECT_TRUE(has_plan);
}

}  // namespace
}  // namespace pm::devserver::test
