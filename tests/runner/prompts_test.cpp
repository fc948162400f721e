/*
 * Pins the exact wording and assembly of the prompts handed to the harness. BuildPrompt is
 * compared with texts put together here from a base sentence, an optional hint and an optional
 * dedication, while BuildSystemPrompt is compared with a pre-prompt joined to BuiltinRoutine().
 * The built-in routine itself is tested by shape: its size, headings, bullet counts, numbered
 * steps and the order of the names it must mention. An edit to the routine therefore usually needs
 * matching changes to the numbers and the needle list here.
 */
#include "runner/prompts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace pm::runner {
namespace {

// Spelled out here instead of taken from the code under test, so a change of wording fails until
// it is repeated here.
const std::string kStart =
    "Work the AI tasks now, following the standing routine in your "
    "instructions.";
const std::string kContinue =
    "Continue working the AI tasks, following the standing routine in your "
    "instructions.";

// Begins with a space because it is appended straight to the base sentence.
std::string Hint(const std::string& id) {
  return " Task " + id + " has new work for you — start with it.";
}

std::string Dedication(const std::string& id) {
  return "\n\nThis run is dedicated to task " + id +
         ": work ONLY that task and skip the rest of the list — other tasks "
         "are handled by parallel runs.";
}

TEST(BuildPrompt, Table) {
  struct Case {
    const char* name;
    std::string session;
    std::string todo;
    bool dedicated;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"fresh, no todo", "", "", false, kStart},
      {"fresh, todo not mentioned", "", "12", false, kStart},
      {"fresh, dedicated", "", "12", true, kStart + Dedication("12")},
      {"resumed with todo", "sess-1", "12", false, kContinue + Hint("12")},
      {"resumed, dedicated",
       "sess-1",
       "12",
       true,
       kContinue + Hint("12") + Dedication("12")},
      {"resumed without todo", "sess-1", "", false, kContinue},
      {"resumed without todo, dedicated", "sess-1", "", true, kContinue},
      {"dedicated without todo", "", "", true, kStart},
      {"ids used verbatim",
       "s",
       "a b/7",
       true,
       kContinue + Hint("a b/7") + Dedication("a b/7")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildPrompt(c.session, c.todo, c.dedicated), c.want);
  }
}

TEST(BuildPrompt, DedicationBeginsWithTwoLineFeedsAfterTheHint) {
  const std::string got = BuildPrompt("sess", "12", true);
  const std::string head = kContinue + " Task 12 has new work";
  ASSERT_TRUE(got.starts_with(head)) << got;
  const auto at = got.find("\n\nThis run is dedicated to task 12: work ONLY");
  ASSERT_NE(at, std::string::npos) << got;
  // "start with it." is 14 characters long, so this reads the text directly before the two line
  // feeds and proves that nothing stands between hint and dedication.
  EXPECT_EQ(got.substr(at - 14, 14), "start with it.");
}

TEST(BuildSystemPrompt, Table) {
  const std::string routine(BuiltinRoutine());
  struct Case {
    const char* name;
    std::string pre_prompt;
    std::string want;
  };
  // A non-empty pre-prompt is joined with exactly two line feeds and is not trimmed. "\n"
  // therefore gives three line feeds before the routine, and "Be brief.\n\n" gives four. An empty
  // one adds no separator at all.
  const std::vector<Case> cases = {
      {"empty pre-prompt", "", routine},
      {"pre-prompt", "Be brief.", "Be brief.\n\n" + routine},
      {"trailing line feeds kept",
       "Be brief.\n\n",
       "Be brief.\n\n\n\n" + routine},
      {"blanks kept", "  x  ", "  x  \n\n" + routine},
      {"only a line feed", "\n", "\n\n\n" + routine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildSystemPrompt(c.pre_prompt), c.want);
  }
}

// Splits at line feeds and keeps empty lines: "a\n\nb\n" gives "a", "" and "b", with no empty
// entry for the final line feed. The views point into the given text, which must outlive them.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return lines;
}

TEST(BuiltinRoutine, ShapeAndSize) {
  const std::string_view r = BuiltinRoutine();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back(), '\n');
  // As the last character is a line feed, this is also the number of lines.
  EXPECT_EQ(std::count(r.begin(), r.end(), '\n'), 39);
  EXPECT_EQ(r.size(), 7335u);
  // A carriage return would appear if the text were stored with Windows line endings.
  EXPECT_EQ(r.find('\r'), std::string_view::npos);
  // Three line feeds in a row would be two blank lines together.
  EXPECT_EQ(r.find("\n\n\n"), std::string_view::npos);
  EXPECT_TRUE(r.starts_with("# ")) << "begins with a Markdown heading";
}

TEST(BuiltinRoutine, SpeaksForTheOwnerAboutPallmarkWithoutNamingTheWorker) {
  std::string lower(BuiltinRoutine());
  // std::tolower is undefined for negative values other than EOF, and a char may be negative for
  // non-ASCII bytes, hence the step through unsigned char.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  EXPECT_NE(lower.find("pallmark"), std::string::npos);
  // The blanks on both sides keep longer words that contain "you" from counting.
  EXPECT_NE(lower.find(" you "), std::string::npos);
  EXPECT_NE(lower.find(" me"), std::string::npos);
  for (const char* banned : {"worker", "pm-client", "pm client"}) {
    SCOPED_TRACE(banned);
    EXPECT_EQ(lower.find(banned), std::string::npos);
  }
}

TEST(BuiltinRoutine, RuleGroupsAreBoldHeadedBulletListsAndProcedureIsNumbered) {
  const auto lines = Lines(BuiltinRoutine());
  struct Group {
    std::string_view heading;
    int bullets;
  };
  for (const Group& g : {Group{"**Plan mode.**", 2},
                         Group{"**Confidentiality.**", 3},
                         Group{"**Epics.**", 4}}) {
    SCOPED_TRACE(g.heading);
    const auto it = std::find_if(lines.begin(), lines.end(), [&](auto l) {
      return l.starts_with(g.heading);
    });
    ASSERT_NE(it, lines.end());
    int bullets = 0;
    // Counts the bullets directly under the heading. A blank line or a wrapped line ends the
    // count, so each bullet has to stay on one line and follow the previous one without a gap.
    for (auto b = it + 1; b != lines.end() && b->starts_with("- "); ++b) {
      ++bullets;
    }
    EXPECT_EQ(bullets, g.bullets);
  }

  const auto first = std::find_if(
      lines.begin(), lines.end(), [](auto l) { return l.starts_with("1. "); });
  ASSERT_NE(first, lines.end());
  // Seven lines must remain from step 1 on, so that the loop may read first[0] to first[6].
  ASSERT_LE(first + 7, lines.end());
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_TRUE(first[i].starts_with(std::to_string(i + 1) + ". "));
  }
  EXPECT_FALSE(first[7].starts_with("8. "));
}

// Every rule must be present in its place: each needle is looked for after the
// previous one, so a rule moved out of order or a name misspelt fails here.
TEST(BuiltinRoutine, NamesEveryRequiredItemInOrder) {
  // Repeated entries are deliberate: each stands for a further mention later in the text, so
  // removing one of several mentions of `new` can fail. The step numbers begin with a line feed to
  // match just at the start of a line.
  const std::vector<std::string_view> needles = {
      // Task source.
      "`list_todos`",
      "`ai_only: true`",
      // Status rule.
      "`status`",
      "`new`",
      "`in_progress`",
      "`blocked`",
      "`review`",
      "`completed`",
      "`ai_ready`",
      // Plan mode.
      "**Plan mode.**",
      "`ai_plan: true`",
      "`in_progress`",
      "`set_todo_agent`",
      "`Plan:`",
      "`new`",
      "`Plan:`",
      // Confidentiality.
      "**Confidentiality.**",
      "`Co-Authored-By: Claude`",
      "\"Generated with Claude Code\"",
      // Epics.
      "**Epics.**",
      "`epic_branch`",
      "`epic/mobile-app`",
      "`main`",
      "`origin/<epic_branch>`",
      "`origin/main`",
      "`gh pr create --draft --base <epic_branch>`",
      "`main`",
      "`epic_autonomous: true`",
      "`gh pr ready <number>`",
      "`gh pr merge <number> --merge`",
      "`git`",
      "`git checkout <epic_branch> && git merge --no-ff <task-branch> && git "
      "push origin <epic_branch>`",
      "`merged`",
      "`set_todo_metadata`",
      "`completed`",
      "`blocked`",
      "`get_project`",
      "`new`",
      "`in_progress`",
      "`blocked`",
      "`review`",
      "`main`",
      "`set_todo_metadata`",
      "`main`",
      "`epic_branch`",
      "`main`",
      // The procedure.
      "\n1. ",
      "`in_progress`",
      "`set_todo_status`",
      "`set_todo_agent`",
      "`id`",
      "`model`",
      "`ai_instructions`",
      "`notes`",
      "`attachments`",
      "`get_todo_attachment`",
      "\n2. ",
      "`add_todo_note`",
      "\n3. ",
      "`feature/task-description`",
      "`fix/issue-name`",
      "\n4. ",
      "\n5. ",
      "`feat: add X`",
      "`fix: resolve Y`",
      "\n6. ",
      "`gh pr create --draft`",
      "\"Create draft pull request\"",
      "`set_todo_metadata`",
      "\n7. ",
      "`ai_instructions`",
      "`review`",
      "`completed`",
      // Continuing.
      "`review`",
      "`blocked`",
      "`new`",
      "`new`",
      // Blocked tasks.
      "`review`",
      "`blocked`",
      "`new`",
      // Never touch unflagged todos.
      "not flagged as AI tasks",
  };
  const std::string_view r = BuiltinRoutine();
  std::size_t pos = 0;
  for (std::size_t i = 0; i < needles.size(); ++i) {
    const auto at = r.find(needles[i], pos);
    // Has to stop the test at the first miss: with at equal to npos, the next offset would wrap
    // around and the later searches would mean nothing.
    ASSERT_NE(at, std::string_view::npos)
        << "needle #" << i << " " << needles[i] << " not found after offset "
        << pos << " (text there: " << r.substr(pos, 60) << ")";
    // Moves past the match, so an equal needle further down needs an occurrence of its own.
    pos = at + needles[i].size();
  }
}

}  // namespace
}  // namespace pm::runner
