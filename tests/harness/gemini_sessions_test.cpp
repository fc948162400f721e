// Which of the Gemini CLI's recorded sessions the worker's sweep takes, on
// a small tree laid out as the tool lays it (tmp/<slug>/.project_root,
// chats/session-<minute>-<short id>.jsonl, and a session's logs, tool
// outputs, own folder and subagents), their age set by their files' times.
#include "harness/gemini/sessions.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace pm::harness {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Fourteen days, or 336 hours. Tests state ages relative to it: kHorizon + 1h is 337 hours, just
// past the limit, and kHorizon - 1h is 335, just inside. The whole hour of margin keeps the time a
// test itself takes from changing the result.
constexpr auto kHorizon = 24h * 14;

// The first message the tool records: its session context, naming the
// folders of the run; `routine` (empty: none) is a launch's routine folder.
json ContextMessage(const std::string& dir, const std::string& routine) {
  std::string text =
      "<session_context>\nThis is the Gemini CLI.\n- **Workspace "
      "Directories:**\n  - " +
      dir + "\n";
  // This one line is what sets a worker's chat apart from a user's in these tests; with an empty
  // routine only the run's own folder is listed.
  if (!routine.empty()) {
    text += "  - " + routine + "\n";
  }
  text += "- **Directory Structure:**\n</session_context>";
  return {{"id", "d049"},
          {"type", "user"},
          {"content", json::array({{{"text", text}}})}};
}

// The members are public because the case table further down holds plain functions that reach them
// through a GeminiSessionsTest reference, which protected access would not allow.
class GeminiSessionsTest : public ::testing::Test {
 public:
  void SetUp() override {
    gemini_ = dir_.File("home/.gemini");
    workspace_ = dir_.File("ws");
    fs::create_directories(workspace_);
    Project("ws", workspace_);
  }

  // A project folder tmp/<slug> of the folder `root`.
  void Project(const std::string& slug, const std::string& root) const {
    dir_.Write("home/.gemini/tmp/" + slug + "/.project_root", root);
  }
  std::string ProjectDir(const std::string& slug) const {
    return gemini_ + "/tmp/" + slug;
  }

  // A chat file of session `id` in project `slug`, `age` old, begun by
  // the worker (its routine folder in the context) or not.
  std::string Chat(const std::string& slug,
                   const std::string& id,
                   const std::string& minute,
                   bool workers,
                   std::chrono::hours age) const {
    // The root comes from the project's mark, so Project must have run for this slug before Chat
    // is called.
    const std::string root =
        dir_.Read("home/.gemini/tmp/" + slug + "/.project_root");
    // Only the first eight characters of the id enter the name: kOld gives
    // session-2026-12-01T10-00-aaaaaaaa.jsonl. Two sessions can therefore share a short id, and
    // only the header below holds the full one.
    const std::string name =
        "session-" + minute + "-" + id.substr(0, 8) + ".jsonl";
    const json header = {{"sessionId", id},
                         {"projectHash", "59ac"},
                         {"startTime", "2027-01-02T20:11:00.000Z"},
                         {"kind", "main"}};
    const json first = {
        {"$set",
         {{"messages",
           json::array({ContextMessage(
               root,
               workers ? root + "/.gemini/pm-client-routines/4242-0"
                       : "")})}}}};
    const json later = {{"id", "47d9"},
                        {"type", "user"},
                        {"content", json::array({{{"text", "Say hi"}}})}};
    const std::string path = ProjectDir(slug) + "/chats/" + name;
    dir_.Write(
        "home/.gemini/tmp/" + slug + "/chats/" + name,
        header.dump() + "\n" + first.dump() + "\n" + later.dump() + "\n");
    // Must follow the write, which sets the file's time to now.
    Age(path, age);
    return path;
  }
  // What the tool keeps of session `id` beside its chat files.
  std::vector<std::string> Artifacts(const std::string& slug,
                                     const std::string& id) const {
    // These files keep the time of their writing, so they are new even when the session's chats
    // are old. The sweep is still expected to take them: the age of the chat files decides.
    const std::string base = "home/.gemini/tmp/" + slug;
    dir_.Write(base + "/logs/session-" + id + ".jsonl", "{}\n");
    dir_.Write(base + "/tool-outputs/session-" + id + "/shell_1.txt", "out");
    dir_.Write(base + "/" + id + "/plan.md", "plan");
    dir_.Write(base + "/chats/" + id + "/agent-1.jsonl", "{}\n");
    // Neither the name nor the content of this log mentions the session. Its only tie is the
    // subagent's file in chats/<id>, which has the same agent-1 in its name.
    dir_.Write(base + "/logs/session-agent-1.jsonl", "{}\n");
    const std::string p = ProjectDir(slug);
    return {p + "/logs/session-" + id + ".jsonl",
            p + "/tool-outputs/session-" + id,
            p + "/" + id,
            p + "/chats/" + id,
            p + "/logs/session-agent-1.jsonl"};
  }
  // Static, so that the case functions, which capture nothing, can call it without an object. The
  // time is taken from the file system's own clock, as its epoch may differ from the system
  // clock's.
  static void Age(const std::string& path, std::chrono::hours age) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
  }

  // Sweeps with a cutoff of now less the horizon and returns the ids of the removed sessions. They
  // are sorted because the order in which folders are read is not fixed, and the tests compare
  // whole lists.
  std::vector<std::string> Sweep() const {
    std::vector<std::string> removed =
        gemini::sweepIn(gemini_,
                        workspace_,
                        std::chrono::time_point_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now()) -
                            kHorizon);
    std::sort(removed.begin(), removed.end());
    return removed;
  }

  test::TempDir dir_;
  std::string gemini_;
  std::string workspace_;
};

// The ids differ in their first eight characters, so their chat files never share a short id, and
// they sort in the order they are declared, which expected lists rely on.
const std::string kOld = "aaaaaaaa-1111-4111-8111-111111111111";
const std::string kFresh = "bbbbbbbb-2222-4222-8222-222222222222";
const std::string kUsers = "cccccccc-3333-4333-8333-333333333333";

// The old session has two files, 337 and 338 hours old, and both must be past the horizon for it
// to go. The user's chat is 1008 hours old and stays, so age alone is not enough.
TEST_F(GeminiSessionsTest, TakesTheWorkersSessionsPastTheHorizonAndAllOfThem) {
  const std::string old_chat =
      Chat("ws", kOld, "2026-12-01T10-00", true, kHorizon + 1h);
  const std::vector<std::string> old_parts = Artifacts("ws", kOld);
  // Resumed in a later minute: a second file of the session, as old.
  const std::string old_stub =
      Chat("ws", kOld, "2026-12-01T10-05", true, kHorizon + 2h);
  const std::string fresh =
      Chat("ws", kFresh, "2027-01-02T10-00", true, kHorizon - 1h);
  const std::string users =
      Chat("ws", kUsers, "2026-11-01T10-00", false, kHorizon * 3);
  // The id is reported once, although two chat files went.
  EXPECT_EQ(Sweep(), std::vector<std::string>{kOld});
  EXPECT_FALSE(fs::exists(old_chat));
  EXPECT_FALSE(fs::exists(old_stub));
  for (const std::string& part : old_parts) {
    EXPECT_FALSE(fs::exists(part)) << part;
  }
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(users));  // no routine folder: not the worker's
  EXPECT_TRUE(fs::exists(ProjectDir("ws") + "/chats"));
  EXPECT_TRUE(fs::exists(ProjectDir("ws") + "/.project_root"));
  // Again: nothing more to take.
  EXPECT_EQ(Sweep(), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(fresh));
}

TEST_F(GeminiSessionsTest, WhatIsNotPlainlyAnOldSessionOfTheWorkersStays) {
  struct Case {
    const char* name;
    // Lays out the case; returns the files that must stay.
    std::vector<std::string> (*setUp)(GeminiSessionsTest& t);
    std::vector<std::string> removed;
  };
  // In each case that expects no removal, the chats are laid out so that a single trait keeps
  // them; the rest would let the sweep take them.
  const Case cases[] = {
      {"a later file of the session is recent",
       [](GeminiSessionsTest& t) -> std::vector<std::string> {
         return {t.Chat("ws", kOld, "2026-12-01T10-00", true, kHorizon * 2),
                 t.Chat("ws", kOld, "2027-01-02T10-00", true, 1h)};
       },
       {}},
      {"a file of its short id is not the tool's",
       [](GeminiSessionsTest& t) -> std::vector<std::string> {
         // The name carries kOld's short id, but the content cannot tell whose file it is. That
         // doubt keeps kOld's readable chat as well, old as it is.
         const std::string bad =
             t.ProjectDir("ws") +
             "/chats/session-2026-12-01T11-00-aaaaaaaa.jsonl";
         t.dir_.Write(
             "home/.gemini/tmp/ws/chats/"
             "session-2026-12-01T11-00-aaaaaaaa.jsonl",
             "not json\n");
         Age(bad, kHorizon * 2);
         return {t.Chat("ws", kOld, "2026-12-01T10-00", true, kHorizon * 2),
                 bad};
       },
       {}},
      {"two sessions share a short id: each goes by its own mark",
       [](GeminiSessionsTest& t) -> std::vector<std::string> {
         // Left out of the returned list because this one is expected to go.
         t.Chat("ws", kOld, "2026-12-01T10-00", true, kHorizon * 2);
         return {t.Chat("ws",
                        "aaaaaaaa-9999-4999-8999-999999999999",
                        "2026-12-01T12-00",
                        false,
                        kHorizon * 2)};
       },
       {kOld}},
      {"a folder of the user's elsewhere",
       [](GeminiSessionsTest& t) -> std::vector<std::string> {
         t.Project("ws-1", t.dir_.File("code/ws"));
         return {t.Chat("ws-1", kOld, "2026-12-01T10-00", true, kHorizon * 2)};
       },
       {}},
      {"a folder inside a todo folder",
       [](GeminiSessionsTest& t) -> std::vector<std::string> {
         t.Project("repo", t.workspace_ + "/.pm-worktrees/7/repo");
         return {t.Chat("repo", kOld, "2026-12-01T10-00", true, kHorizon * 2)};
       },
       {}},
      {"a project with a slug the tool never makes",
       [](GeminiSessionsTest& t) -> std::vector<std::string> {
         // The mark names the workspace itself, so the capital and the underscore in the slug are
         // all that rules this project out.
         t.Project("Ws_1", t.workspace_);
         return {t.Chat("Ws_1", kOld, "2026-12-01T10-00", true, kHorizon * 2)};
       },
       {}},
      {"the routine folder named only later in the session",
       [](GeminiSessionsTest& t) -> std::vector<std::string> {
         const std::string path =
             t.Chat("ws", kUsers, "2026-12-01T10-00", false, kHorizon * 2);
         // Writes the whole file again with one more message at its end. The context message still
         // names no routine folder, and a later mention does not make the session the worker's.
         t.dir_.Write(
             "home/.gemini/tmp/ws/chats/" + fs::path(path).filename().string(),
             t.dir_.Read("home/.gemini/tmp/ws/chats/" +
                         fs::path(path).filename().string()) +
                 json{{"id", "x"},
                      {"type", "user"},
                      {"content",
                       t.workspace_ + "/.gemini/pm-client-routines/1-0"}}
                     .dump() +
                 "\n");
         // The rewrite made the file new; without this it would stay merely for being recent, and
         // the case would prove nothing.
         Age(path, kHorizon * 2);
         return {path};
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, then restores the workspace's mark, which Chat reads
    // during the layout.
    fs::remove_all(gemini_ + "/tmp");
    Project("ws", workspace_);
    const std::vector<std::string> kept = c.setUp(*this);
    EXPECT_EQ(Sweep(), c.removed);
    for (const std::string& path : kept) {
      EXPECT_TRUE(fs::exists(path)) << path;
    }
  }
}

TEST_F(GeminiSessionsTest, TakesThemFromTheTodoFoldersAndThroughLinks) {
  const std::string todo = workspace_ + "/.pm-worktrees/t-42";
  fs::create_directories(todo);
  Project("t-42", todo);
  const std::string in_todo =
      Chat("t-42", kOld, "2026-12-01T10-00", true, kHorizon * 2);
  const std::string in_ws =
      Chat("ws", kFresh, "2026-12-01T10-00", true, kHorizon * 2);
  // The worker names its workspace through a link; the tool noted the
  // folders with the links resolved.
  fs::create_directory_symlink(workspace_, dir_.File("ws-link"));
  // Changed only after the layout, so the marks hold the path without the link while Sweep passes
  // the one through it.
  workspace_ = dir_.File("ws-link");
  EXPECT_EQ(Sweep(), (std::vector<std::string>{kOld, kFresh}));
  EXPECT_FALSE(fs::exists(in_todo));
  EXPECT_FALSE(fs::exists(in_ws));
}

}  // namespace
}  // namespace pm::harness
