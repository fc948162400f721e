/*
 * Exercises the file helpers on a real file system. Each test works in its own test::TempDir, acts
 * through the helper and then looks at the result by other means, such as std::filesystem or
 * ::stat, so that a helper is not judged by its own word. Failures matter as much as successes:
 * the tests check that the old state survives and that errors can be told apart with util::Is.
 * Modes are compared exactly, special bits included.
 */
#include "platform/files.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace pm::platform {
namespace {

namespace fs = std::filesystem;

// EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value. If
// stat fails, the zeroed struct yields mode 0 and the test goes on.
int ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return static_cast<int>(st.st_mode & 07777);
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  // directory_iterator gives its entries in no set order, so a comparison with a fixed list needs
  // them sorted.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FilesTest, WriteFileAtomicCreatesAndReplacesWithExactMode) {
  test::TempDir dir;
  const std::string path = dir.File("config.json");
  ASSERT_TRUE(WriteFileAtomic(path, "first\n", 0600));
  EXPECT_EQ(dir.Read("config.json"), "first\n");
  EXPECT_EQ(ModeOf(path), 0600);

  // The old file now has 0644 and the next write asks for 0640. Keeping the old file's mode, or
  // the first write's 0600, would therefore show up below.
  ASSERT_TRUE(::chmod(path.c_str(), 0644) == 0);
  ASSERT_TRUE(WriteFileAtomic(path, "second", 0640));
  EXPECT_EQ(dir.Read("config.json"), "second");
  EXPECT_EQ(ModeOf(path), 0640);
  // No temporary file is left beside it.
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"config.json"});
}

TEST(FilesTest, WriteFileAtomicKeepsSymlinkAndWritesTarget) {
  test::TempDir dir;
  const std::string target = dir.Write("real/config.json", "old");
  const std::string link = dir.File("link.json");
  // The link's text is relative, so it counts from the folder holding the link and not from the
  // working directory. A write that resolved it otherwise would miss the target.
  fs::create_symlink("real/config.json", link);

  ASSERT_TRUE(WriteFileAtomic(link, "new", 0600));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(test::ReadFile(target), "new");
  EXPECT_EQ(ModeOf(target), 0600);

  // A dangling link: the file it names is created, the link stays.
  const std::string dangling = dir.File("dangling.json");
  // The folder real/ exists since the first half of the test; only the file itself is missing, so
  // the write has no folder to make.
  fs::create_symlink(dir.File("real/made.json"), dangling);
  ASSERT_TRUE(WriteFileAtomic(dangling, "made", 0600));
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_EQ(dir.Read("real/made.json"), "made");
}

TEST(FilesTest, WriteFileAtomicFailureLeavesOldStateAndNoTemp) {
  test::TempDir dir;
  // The rename cannot replace a folder: the write fails after the temporary
  // file was written.
  fs::create_directory(dir.path() / "taken");
  dir.Write("taken/inner", "keep");
  auto st = WriteFileAtomic(dir.File("taken"), "data", 0600);
  ASSERT_FALSE(st);
  // The message must name the path the caller passed, not just the temporary one.
  EXPECT_NE(st.error().Message().find(dir.File("taken")), std::string::npos)
      << st.error().Message();
  EXPECT_TRUE(fs::is_directory(dir.path() / "taken"));
  EXPECT_EQ(dir.Read("taken/inner"), "keep");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"taken"});

  // A missing folder: nothing is created.
  EXPECT_FALSE(WriteFileAtomic(dir.File("missing/x.json"), "data", 0600));
  // Unlike MkdirAll, the write does not make parent folders; the caller has to do that first.
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(FilesTest, CreateExclusiveRefusesExistingFile) {
  test::TempDir dir;
  const std::string path = dir.File("lock");
  auto first = CreateExclusive(path, 0644);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE((*first)->Write("123\n"));
  // Closed before the content is read back, so the check does not depend on when the handle passes
  // its data on.
  ASSERT_TRUE((*first)->Close());
  EXPECT_EQ(dir.Read("lock"), "123\n");

  auto second = CreateExclusive(path, 0644);
  ASSERT_FALSE(second);
  // A file that is already there and a folder that is missing give different errors, so a caller
  // can tell a taken name from a wrong path. The refused call must also leave the content alone.
  EXPECT_TRUE(util::Is(second.error(), kErrExist));
  EXPECT_EQ(dir.Read("lock"), "123\n");

  auto missing = CreateExclusive(dir.File("no/such/lock"), 0644);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(util::Is(missing.error(), kErrNotExist));
  EXPECT_FALSE(util::Is(missing.error(), kErrExist));
}

TEST(FilesTest, ReadFileNamesPathAndWrapsNotExist) {
  test::TempDir dir;
  const std::string path = dir.File("absent.json");
  auto r = ReadFile(path);
  ASSERT_FALSE(r);
  EXPECT_TRUE(util::Is(r.error(), kErrNotExist));
  EXPECT_EQ(r.error().Message(),
            "open " + path + ": no such file or directory");

  // The length is given because a plain literal would end at the NUL: the string would be "a" and
  // not three bytes.
  dir.Write("present", std::string("a\0b", 3));
  auto ok = ReadFile(dir.File("present"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, std::string("a\0b", 3));

  // On POSIX systems a folder can be opened for reading and it is the read that fails, so an error
  // after a successful open has to be reported too.
  auto folder = ReadFile(dir.path().string());
  EXPECT_FALSE(folder);
}

TEST(FilesTest, ReadFilePrefixStopsAtItsLimit) {
  test::TempDir dir;
  // Longer than one read, so that the limit cuts inside a later one.
  const std::string text(200'000, 'x');
  dir.Write("long", text + "tail");
  // The file holds 200,004 bytes. The limit is a cap and not a demand: 200,004 just reaches the
  // last byte of "tail", while 1 << 20 asks for more than there is and still succeeds with the
  // whole file.
  struct Case {
    std::size_t limit;
    std::size_t got;
  };
  for (const Case c : {Case{0, 0},
                       Case{5, 5},
                       Case{70'000, 70'000},
                       Case{200'004, 200'004},
                       Case{1 << 20, 200'004}}) {
    SCOPED_TRACE(c.limit);
    auto r = ReadFilePrefix(dir.File("long"), c.limit);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, (text + "tail").substr(0, c.got));
  }
  auto missing = ReadFilePrefix(dir.File("absent"), 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(util::Is(missing.error(), kErrNotExist));
}
TEST(FilesTest, MkdirAllCreatesParentsWithMode) {
  test::TempDir dir;
  const std::string deep = dir.File("a/b/c");
  ASSERT_TRUE(MkdirAll(deep, 0700));
  EXPECT_TRUE(fs::is_directory(deep));
  // The mode goes to the parents made on the way as well, not just to the last folder.
  EXPECT_EQ(ModeOf(dir.File("a")), 0700);
  EXPECT_EQ(ModeOf(deep), 0700);
  EXPECT_TRUE(MkdirAll(deep, 0700)) << "an existing folder is fine";
  EXPECT_TRUE(MkdirAll(deep + "/", 0700));

  dir.Write("file", "x");
  // An existing path is fine only if it is a folder; a plain file fails, both as the last part and
  // as a parent.
  EXPECT_FALSE(MkdirAll(dir.File("file"), 0700));
  EXPECT_FALSE(MkdirAll(dir.File("file/sub"), 0700));
}

TEST(FilesTest, StatReportsKindSizeAndTime) {
  test::TempDir dir;
  const std::string path = dir.Write("f", "12345");
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(13);
  fs::last_write_time(path, when);

  auto info = Stat(path);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->is_dir);
  EXPECT_EQ(info->size, 5u);
  // The time was set through the file clock and is read back on the system clock, whose epoch may
  // differ. A value carried over without conversion would fall outside the one minute allowed on
  // either side of 13 hours.
  const auto age = std::chrono::system_clock::now() - info->mtime;
  EXPECT_GT(age, std::chrono::hours(12) + std::chrono::minutes(59));
  EXPECT_LT(age, std::chrono::hours(13) + std::chrono::minutes(1));

  auto d = Stat(dir.path().string());
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->is_dir);

  auto missing = Stat(dir.File("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(util::Is(missing.error(), kErrNotExist));
}

TEST(FilesTest, RemoveRenameChmodResolve) {
  test::TempDir dir;
  const std::string a = dir.Write("a", "A");
  const std::string b = dir.Write("b", "B");
  // The target b already exists, and the rename must replace it.
  ASSERT_TRUE(Rename(a, b));
  EXPECT_EQ(dir.Read("b"), "A");
  EXPECT_FALSE(fs::exists(a));

  ASSERT_TRUE(Chmod(b, 0600));
  EXPECT_EQ(ModeOf(b), 0600);

  fs::create_symlink(b, dir.File("l"));
  auto real = ResolveSymlinks(dir.File("l"));
  ASSERT_TRUE(real);
  // Compared with the canonical path, since the temporary folder may itself lie behind a symlink.
  EXPECT_EQ(*real, fs::canonical(b).string());

  ASSERT_TRUE(Remove(b));
  EXPECT_FALSE(fs::exists(b));
  // Removing what is already gone is an error; a caller who does not mind has to check for
  // kErrNotExist.
  auto again = Remove(b);
  ASSERT_FALSE(again);
  EXPECT_TRUE(util::Is(again.error(), kErrNotExist));

  fs::create_directory(dir.path() / "empty");
  EXPECT_TRUE(Remove(dir.File("empty")));
  EXPECT_FALSE(fs::exists(dir.path() / "empty"));
}

TEST(FilesTest, CreateTempMakesDistinctFilesWithPrefixAndSuffix) {
  test::TempDir dir;
  auto one = CreateTemp(dir.path().string(), "pm-mcp-", ".json", 0600);
  auto two = CreateTemp(dir.path().string(), "pm-mcp-", ".json", 0600);
  ASSERT_TRUE(one);
  ASSERT_TRUE(two);
  EXPECT_NE((*one)->path(), (*two)->path());
  const std::string name = fs::path((*one)->path()).filename().string();
  // With 0 as the start position, rfind can match at the beginning only, so this is a test for the
  // prefix.
  EXPECT_EQ(name.rfind("pm-mcp-", 0), 0u) << name;
  EXPECT_TRUE(name.ends_with(".json")) << name;
  EXPECT_EQ(ModeOf((*one)->path()), 0600);
}

}  // namespace
}  // namespace pm::platform

namespace pm::platform {
namespace {

TEST(FilesTest, CreateTempWithoutFolderUsesSystemTemp) {
  test::TempDir dir;
  const char* old = std::getenv("TMPDIR");
  // Copied, because the setenv below may invalidate the pointer getenv returned.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  auto f = CreateTemp("", "pm-x-", "", 0600);
  // TMPDIR belongs to the whole process, so it is put back before the first ASSERT, which could
  // leave the test early. A variable that was unset is removed again, not set to an empty value.
  if (old != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(std::filesystem::path((*f)->path()).parent_path(), dir.path());
}

}  // namespace
}  // namespace pm::platform
