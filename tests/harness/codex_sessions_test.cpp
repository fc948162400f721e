// Which of the Codex CLI's rollout files the worker's sweep takes, on a
// small tree laid out as the tool lays it
// (sessions/YYYY/MM/DD/rollout-<time>-<thread id>.jsonl, each starting with
// its session_meta record and then its developer message), their age set by
// their files' times.
#include "harness/codex/sessions.hpp"
#include "support/temp_dir.hpp"
#include "workspace/routine.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pm::harness {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Two weeks, or 336 hours. The ages used below are 337 and 335 hours, and the hour on either side
// keeps the outcome the same although the clock moves on between writing a file and computing the
// cutoff.
constexpr auto kHorizon = 24h * 14;
constexpr auto kOld = kHorizon + 1h;
constexpr auto kRecent = kHorizon - 1h;

// One rollout file as the tool writes it.
struct Rollout {
  // NOLINTNEXTLINE(google-explicit-constructor): a row of a table
  Rollout(std::string thread,
          std::string folder,
          std::string by,
          std::optional<std::string> instructions,
          std::chrono::hours aged = kOld,
          std::string day_dir = "2026/11/02",
          std::string file_thread = "",
          std::size_t cut = std::string::npos)
      : id(std::move(thread)),
        cwd(std::move(folder)),
        originator(std::move(by)),
        developer(std::move(instructions)),
        age(aged),
        day(std::move(day_dir)),
        fileID(std::move(file_thread)),
        cutAt(cut) {}

  // Written into the session_meta record and, unless fileID is set, into the file name.
  std::string id;
  std::string cwd;
  std::string originator;
  // The developer instructions; none: no developer message at all.
  std::optional<std::string> developer;
  // Counted back from now to set the file's modification time. The day folder is independent of
  // it, so a file can lie in an old folder and still be recent.
  std::chrono::hours age;
  // Changes the folder alone; the time within the file name stays the same for all rollouts.
  std::string day;
  std::string fileID;  // the id in the file name; empty: `id`
  // Counted in bytes over the whole text; npos leaves the text whole.
  std::size_t cutAt;   // the text cut short there
};

class CodexSessionsTest : public ::testing::Test {
 public:
  void SetUp() override {
    home_ = dir_.File("home/.codex");
    workspace_ = dir_.File("ws");
    fs::create_directories(workspace_ + "/.pm-worktrees/t7");
  }

  // The worker's system prompt: a pre-prompt, then the routine.
  static std::string WorkerInstructions() {
    // The routine comes last, after a blank line. The pre-prompt alone does not mark a thread as
    // the worker's, as the "Be brief." case shows.
    return "Be brief.\n\n" + std::string(workspace::BuiltinRoutine());
  }

  std::string Write(const Rollout& r) const {
    // The 20000 bytes of base instructions push the developer message far into the file, so a
    // reader that takes a small fixed head would miss it. They also make a cut at 20500 fall
    // inside that message.
    const json meta = {
        {"timestamp", "2026-11-02T10:00:00.000Z"},
        {"type", "session_meta"},
        {"payload",
         {{"id", r.id},
          {"session_id", r.id},
          {"cwd", r.cwd},
          {"originator", r.originator},
          {"source", "exec"},
          {"base_instructions", {{"text", std::string(20000, 'b')}}}}}};
    std::string text = meta.dump() + "\n";
    // An event between the meta record and the first message, which the reader has to step over to
    // find the developer message.
    text +=
        json({{"type", "event_msg"}, {"payload", {{"type", "task_started"}}}})
            .dump() +
        "\n";
    // Without instructions the user message comes next, and that is how a reader can tell that
    // there is no developer message.
    if (r.developer) {
      text +=
          json(
              {{"type", "response_item"},
               {"payload",
                {{"type", "message"},
                 {"role", "developer"},
                 {"content",
                  json::array({{{"type", "input_text"}, {"text", *r.developer}},
                               {{"type", "input_text"},
                                {"text", "<skills_instructions>"}}})}}}})
              .dump() +
          "\n";
    }
    text += json({{"type", "response_item"},
                  {"payload",
                   {{"type", "message"},
                    {"role", "user"},
                    {"content",
                     json::array({{{"type", "input_text"},
                                   {"text", "Work the AI tasks now."}}})}}}})
                .dump() +
            "\n";
    // The check is needed because resizing to npos would throw.
    if (r.cutAt != std::string::npos) {
      text.resize(r.cutAt);
    }
    const std::string name = "sessions/" + r.day +
                             "/rollout-2026-11-02T10-00-00-" +
                             (r.fileID.empty() ? r.id : r.fileID) + ".jsonl";
    const std::string path = dir_.Write("home/.codex/" + name, text);
    // Set after the write, since writing gives the file the current time. The file clock is used
    // because its epoch may differ from the system clock's.
    fs::last_write_time(path, fs::file_time_type::clock::now() - r.age);
    return path;
  }

  // The cutoff between old and recent. The cast is explicit because the tick of system_clock
  // depends on the platform.
  static util::SysNanos Before() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now()) -
           kHorizon;
  }

  // The default limits are far above the number of files in these tests, so they take effect only
  // where a test passes its own.
  codex::SweepPick Pick(std::string_view after = {},
                        std::size_t max_read = 100,
                        std::size_t max_ids = 100) const {
    return codex::sessionsToSweep(
        home_, workspace_, Before(), after, max_read, max_ids);
  }

  test::TempDir dir_;
  std::string home_;
  std::string workspace_;
};

// ID(7) gives "01a2d922-a9be-7d10-a30a-000000000007": 36 characters and the terminator, which fit
// in 40. The zero padding makes the ids sort as text in the order of their numbers.
std::string ID(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "01a2d922-a9be-7d10-a30a-%012d", n);
  return buf;
}

TEST_F(CodexSessionsTest, TakesOnlyTheWorkersOldThreadsOfItsFolders) {
  const std::string todo = workspace_ + "/.pm-worktrees/t7";
  const std::string worker = WorkerInstructions();
  struct Case {
    const char* what;
    Rollout rollout;
    bool taken;
  };
  // The rows after the third change one or two properties of a thread that would be taken, so each
  // condition is seen to matter. The ids rise from row to row and the files share a day folder, so
  // the expected list, built in row order, matches the order of the sweep. A new row should keep
  // to that.
  const std::vector<Case> cases = {
      {"the worker's, in the workspace",
       {ID(1), workspace_, "codex_exec", worker},
       true},
      {"the worker's, in a todo folder",
       {ID(2), todo, "codex_exec", worker},
       true},
      {"the worker's, the routine alone",
       {ID(3), todo, "codex_exec", std::string(workspace::BuiltinRoutine())},
       true},
      {"the worker's, recent",
       {ID(4), todo, "codex_exec", worker, kRecent},
       false},
      {"the user's interactive session",
       {ID(5), workspace_, "codex_cli_rs", std::nullopt},
       false},
      {"the user's own exec",
       {ID(6), workspace_, "codex_exec", std::nullopt},
       false},
      {"the user's exec with instructions of their own",
       {ID(7), workspace_, "codex_exec", "Be brief."},
       false},
      {"the interactive tool with the routine",
       {ID(8), workspace_, "codex_cli_rs", worker},
       false},
      {"another folder",
       {ID(9), dir_.File("elsewhere"), "codex_exec", worker},
       false},
      {"below a todo folder",
       {ID(10), todo + "/repo", "codex_exec", worker},
       false},
      {"the todo folders' own folder",
       {ID(11), workspace_ + "/.pm-worktrees", "codex_exec", worker},
       false},
      {"a file named for another thread",
       {ID(12), workspace_, "codex_exec", worker, kOld, "2026/11/02", ID(99)},
       false},
      {"cut short in the developer message",
       {ID(13),
        workspace_,
        "codex_exec",
        worker,
        kOld,
        "2026/11/02",
        "",
        20500},
       false},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    Write(c.rollout);
    if (c.taken) {
      expected.push_back(c.rollout.id);
    }
  }
  const codex::SweepPick pick = Pick();
  EXPECT_EQ(pick.ids, expected);
  EXPECT_FALSE(pick.more);
  // Repeats the check per row so that a failure names the case, which the list comparison above
  // does not.
  for (const Case& c : cases) {
    const bool taken =
        std::find(pick.ids.begin(), pick.ids.end(), c.rollout.id) !=
        pick.ids.end();
    EXPECT_EQ(taken, c.taken) << c.what;
  }
  // One file per id holds here because no taken thread has a second file.
  EXPECT_EQ(pick.files.size(), expected.size());
}

TEST_F(CodexSessionsTest, ThreadWithARecentFileAndLinkedWorkspace) {
  const std::string worker = WorkerInstructions();
  // The tool records the folder with its links resolved; the worker may
  // name it through a link.
  const std::string link = dir_.File("ws-link");
  // The rollouts below record the real path while the sweep is given the link, so the two match
  // only once the link is resolved.
  fs::create_directory_symlink(workspace_, link);
  Write({ID(1), workspace_ + "/.pm-worktrees/t7", "codex_exec", worker});
  // One thread in two files, one of them recent: kept whole.
  Write({ID(2), workspace_, "codex_exec", worker, kOld, "2026/11/02"});
  // The first file of this thread would be taken by itself; the recent one has to hold both back,
  // even though it lies in a later day folder.
  Write({ID(2), workspace_, "codex_exec", worker, kRecent, "2026/12/20"});
  const codex::SweepPick pick =
      codex::sessionsToSweep(home_, link, Before(), {}, 100, 100);
  EXPECT_EQ(pick.ids, std::vector<std::string>{ID(1)});
}

TEST_F(CodexSessionsTest, StopsAtItsLimitsAndGoesOnWhereItStopped) {
  const std::string worker = WorkerInstructions();
  // Oldest first: by day folder, then by name.
  Write({ID(3), workspace_, "codex_exec", worker, kOld, "2026/11/03"});
  // Written out of order on purpose: sorted by day folder the threads run 1, 2, 3, 4. This one has
  // no instructions, so it is read but not picked.
  Write({ID(1), workspace_, "codex_exec", std::nullopt, kOld, "2026/10/30"});
  Write({ID(2), workspace_, "codex_exec", worker, kOld, "2026/11/01"});
  Write({ID(4), workspace_, "codex_exec", worker, kOld, "2026/12/01"});

  // At most two picked.
  codex::SweepPick pick = Pick({}, 100, 2);
  // Thread 1 is passed over and does not count towards the two picks. Thread 4 is left, hence
  // more.
  EXPECT_EQ(pick.ids, (std::vector<std::string>{ID(2), ID(3)}));
  EXPECT_TRUE(pick.more);
  pick = Pick(pick.cursor, 100, 2);
  EXPECT_EQ(pick.ids, std::vector<std::string>{ID(4)});
  EXPECT_FALSE(pick.more);
  // An empty cursor is also what a first sweep passes, so the next one starts again from the
  // oldest file.
  EXPECT_TRUE(pick.cursor.empty());

  // At most two files read: the user's thread counts, and the next sweep
  // does not read it again.
  pick = Pick({}, 2, 100);
  // The two files read are those of threads 1 and 2, which leaves one id.
  EXPECT_EQ(pick.ids, std::vector<std::string>{ID(2)});
  EXPECT_TRUE(pick.more);
  pick = Pick(pick.cursor, 2, 100);
  EXPECT_EQ(pick.ids, (std::vector<std::string>{ID(3), ID(4)}));
  // The second sweep uses up its limit of two as well, but more stays false because no file is
  // left after thread 4.
  EXPECT_FALSE(pick.more);
}

TEST_F(CodexSessionsTest, ReadsTheHeadAsTheToolWritesIt) {
  const std::string routine(workspace::BuiltinRoutine());
  struct Case {
    const char* what;
    std::string text;
    bool reads;
    bool routine;
  };
  // The id is in capitals here and expected in lower case below, so the reader has to normalise
  // it.
  const std::string meta =
      R"({"type":"session_meta","payload":{"id":"01A2D922-A9BE-7D10-A30A-D076F598663B","cwd":"/w","originator":"codex_exec"}})";
  const std::string dev =
      json({{"type", "response_item"},
            {"payload",
             {{"type", "message"},
              {"role", "developer"},
              {"content", json::array({{{"text", "x\n\n" + routine}}})}}}})
          .dump();
  // A last line without its line feed counts as cut short, even if it happens to be complete JSON.
  // The meta record alone gives no result, because the message that would settle the question has
  // not been seen; a user message in that place settles it as false.
  const std::vector<Case> cases = {
      {"meta and developer message", meta + "\n" + dev + "\n", true, true},
      {"a user message first",
       meta + "\n" +
           R"({"type":"response_item","payload":{"type":"message","role":"user","content":[]}})" +
           "\n" + dev + "\n",
       true,
       false},
      {"the developer message cut short", meta + "\n" + dev, false, false},
      {"the meta record alone", meta + "\n", false, false},
      {"no session_meta first",
       R"({"type":"event_msg","payload":{"id":"01a2d922-a9be-7d10-a30a-d076f598663b"}})"
       "\n" +
           dev + "\n",
       false,
       false},
      {"no thread id",
       R"({"type":"session_meta","payload":{"id":"x","cwd":"/w","originator":"codex_exec"}})"
       "\n" +
           dev + "\n",
       false,
       false},
      {"a line that is no JSON", meta + "\n{oops\n" + dev + "\n", false, false},
  };
  for (const Case& c : cases) {
    const auto head = codex::readRolloutHead(c.text, routine);
    // Stops the test on a mismatch; rows that expect no head have no fields to compare.
    ASSERT_EQ(head.has_value(), c.reads) << c.what;
    if (head) {
      EXPECT_EQ(head->id, "01a2d922-a9be-7d10-a30a-d076f598663b") << c.what;
      EXPECT_EQ(head->cwd, "/w") << c.what;
      EXPECT_EQ(head->originator, "codex_exec") << c.what;
      EXPECT_EQ(head->routine, c.routine) << c.what;
    }
  }
}

}  // namespace
}  // namespace pm::harness
