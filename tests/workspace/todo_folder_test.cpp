#include "workspace/todo_folder.hpp"

#include "platform/paths.hpp"
#include "workspace/git.hpp"
#include "workspace/worktrees.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>

namespace pm::workspace {
namespace {

// What any platform takes as one ordinary folder name.
void ExpectSafeName(const std::string& name) {
  ASSERT_FALSE(name.empty());
  EXPECT_LE(name.size(), 40U);
  EXPECT_NE(name, ".");
  EXPECT_NE(name, "..");
  EXPECT_NE(name.front(), '.');
  EXPECT_NE(name.front(), '-');
  EXPECT_NE(name.back(), ' ');
  for (const char c : name) {
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' ||
                c == '_' || c == '~')
        << "character " << static_cast<int>(c);
    EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c)) != 0);
  }
  for (const char* device : {"con", "prn", "aux", "nul", "com1", "lpt9"}) {
    EXPECT_NE(name, device);
  }
}

TEST(TodoFolderNameTest, EveryIdBecomesOneSafeFolderOfItsOwn) {
  const std::vector<std::string> ids = {
      "7",
      "t-42",
      "T-42",
      "t_42",
      "0b5e2a8c-1111-4222-8333-944455556666",
      "..",
      ".",
      "",
      "a/b",
      "a\\b",
      "../../etc",
      "CON",
      "con",
      "nul",
      "com1",
      "Lpt1",
      "a:b",
      "a*b?c",
      "<x>|\"y\"",
      "tab\there",
      "line\nbreak",
      "trailing. ",
      "-rf",
      "ünïcödé",
      std::string(300, 'a'),
      std::string(300, 'a') + "b",
      std::string("nul\0byte", 8),
  };
  std::set<std::string> seen;
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    const std::string name = TodoFolderName(id);
    ExpectSafeName(name);
    EXPECT_EQ(TodoFolderName(id), name) << "not stable";
    // Different ids, different folders, even where letter case is ignored.
    std::string folded = name;
    std::transform(folded.begin(), folded.end(), folded.begin(), ::tolower);
    EXPECT_TRUE(seen.insert(folded).second) << "taken twice: " << name;
  }
}

TEST(TodoFolderNameTest, PlainIdsKeepTheirName) {
  for (const char* id :
       {"7", "t-42", "abc_def", "0b5e2a8c-1111-4222-8333-944455556666"}) {
    EXPECT_EQ(TodoFolderName(id), id);
  }
  EXPECT_EQ(TodoFolderName("T-42").substr(0, 5), "t-42~");
}

TEST(TodoFolderNameTest, TheFolderLiesDirectlyUnderTheWorktreesFolder) {
  const std::string ws = platform::PathSeparator() == '\\'
                             ? std::string("C:\\Users\\me\\pm-work")
                             : std::string("/home/me/pm-work");
  const Worktrees folders(Git("git"), ws);
  for (const char* id : {"7", "..", "a/b", "a\\b", "CON"}) {
    SCOPED_TRACE(id);
    const std::string folder = folders.FolderOf(id);
    const std::string root = ws + platform::PathSeparator() + ".pm-worktrees" +
                             platform::PathSeparator();
    ASSERT_EQ(folder.substr(0, root.size()), root);
    const std::string name = folder.substr(root.size());
    EXPECT_EQ(name, TodoFolderName(id));
    EXPECT_EQ(name.find_first_of("/\\"), std::string::npos);
  }
}

}  // namespace
}  // namespace pm::workspace
