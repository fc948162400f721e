/*
 * Runs the file and path functions on Windows, or under Wine, with names that no single ANSI code
 * page can hold. Paths pass through the functions under test as UTF-8 in std::string; U8 and
 * FromU8 convert them at the border to std::filesystem and the wide Win32 calls, which give an
 * independent check. The update test also starts a copy of this test program, so that a rename and
 * a delete meet a running image.
 */
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "support/wine.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "win32_child_win32.hpp"

namespace pm::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// u8string gives UTF-8 whatever the system's code page, but as char8_t, so the bytes are copied
// into a plain string.
std::string U8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// On Windows a path built from a plain std::string is normally read in the ANSI code page, which
// would garble such names; char8_t marks the bytes as UTF-8.
fs::path FromU8(const std::string& s) {
  return fs::path(std::u8string(s.begin(), s.end()));
}

// A folder with blanks and characters beyond ASCII (and beyond any one ANSI
// code page), as user profiles have.
std::string OddFolder(const pm::test::TempDir& dir) {
  const std::string folder = U8(dir.path()) + "\\Jürgen Ørsted — 日本";
  EXPECT_TRUE(MkdirAll(folder, 0700));
  return folder;
}

TEST(FilesWin32Test, ExclusiveCreateWithUnicodePath) {
  pm::test::TempDir dir;
  const std::string path = OddFolder(dir) + "\\.pm-client.lock";
  auto first = CreateExclusive(path, 0644);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE((*first)->Write("1234\n"));
  ASSERT_TRUE((*first)->Close());
  EXPECT_TRUE(fs::exists(FromU8(path)));

  auto second = CreateExclusive(path, 0644);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), kErrExist));
  EXPECT_EQ(second.error().Message(), "open " + path + ": file already exists");
  auto content = ReadFile(path);
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, "1234\n");

  auto missing = CreateExclusive(U8(dir.path()) + "\\no\\such\\lock", 0644);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrNotExist));
}

TEST(FilesWin32Test, ReadWriteStatAndRemoveWithUnicodePath) {
  pm::test::TempDir dir;
  const std::string folder = OddFolder(dir);
  const std::string path = JoinPath(folder, "config.json");
  EXPECT_EQ(path, folder + "\\config.json");

  auto missing = ReadFile(path);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrNotExist));
  EXPECT_EQ(missing.error().Message(),
            "open " + path + ": no such file or directory");

  // The 5 seconds on both sides allow for coarse file times and small clock differences.
  const auto before = std::chrono::system_clock::now() - 5s;
  ASSERT_TRUE(WriteFileAtomic(path, "{\"a\": 1}\n", 0600));
  ASSERT_TRUE(WriteFileAtomic(path, "{\"a\": 2}\n", 0600));  // replaces
  auto content = ReadFile(path);
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, "{\"a\": 2}\n");
  // Nothing but the file is left in the folder.
  int entries = 0;
  for ([[maybe_unused]] const auto& e :
       fs::directory_iterator(FromU8(folder))) {
    ++entries;
  }
  EXPECT_EQ(entries, 1);

  auto info = Stat(path);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_FALSE(info->is_dir);
  // The text is 8 bytes and its line feed makes 9; a text-mode write would add a carriage return
  // and give 10.
  EXPECT_EQ(info->size, 9U);
  EXPECT_GT(info->mtime, before);
  EXPECT_LT(info->mtime, std::chrono::system_clock::now() + 5s);
  auto folder_info = Stat(folder);
  ASSERT_TRUE(folder_info);
  EXPECT_TRUE(folder_info->is_dir);

  // A mode without the owner's write bit makes the file read-only; Remove
  // still deletes it, as on POSIX.
  ASSERT_TRUE(Chmod(path, 0444));
  // Read directly through Win32. This attribute makes a plain DeleteFileW fail, so the Remove
  // below has to cope with it.
  EXPECT_NE(
      ::GetFileAttributesW(FromU8(path).c_str()) & FILE_ATTRIBUTE_READONLY, 0U);
  ASSERT_TRUE(Remove(path));
  EXPECT_TRUE(Is(Stat(path).error(), kErrNotExist));
  auto again = Remove(path);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), kErrNotExist));
}

TEST(FilesWin32Test, MkdirAllTakesBothSeparatorsAndRefusesAFile) {
  pm::test::TempDir dir;
  // One path with both separators, a blank, a letter beyond ASCII and a trailing separator.
  const std::string deep = U8(dir.path()) + "\\a b/ü\\c\\";
  ASSERT_TRUE(MkdirAll(deep, 0700));
  EXPECT_TRUE(fs::is_directory(FromU8(U8(dir.path()) + "\\a b\\ü\\c")));
  EXPECT_TRUE(MkdirAll(deep, 0700)) << "an existing folder is fine";
  ASSERT_TRUE(WriteFile(U8(dir.path()) + "\\file", "x", 0644));
  EXPECT_FALSE(MkdirAll(U8(dir.path()) + "\\file", 0700));
  EXPECT_FALSE(MkdirAll(U8(dir.path()) + "\\file\\sub", 0700));
}

TEST(FilesWin32Test, CreateTempAndResolve) {
  pm::test::TempDir dir;
  const std::string folder = OddFolder(dir);
  auto one = CreateTemp(folder, "pm-mcp-", ".json", 0600);
  auto two = CreateTemp(folder, "pm-mcp-", ".json", 0600);
  ASSERT_TRUE(one && two);
  EXPECT_NE((*one)->path(), (*two)->path());
  EXPECT_EQ((*one)->path().rfind(folder + "\\pm-mcp-", 0), 0U);
  EXPECT_TRUE((*one)->path().ends_with(".json"));

  auto system = CreateTemp("", "pm-x-", "", 0600);
  ASSERT_TRUE(system) << system.error().Message();
  EXPECT_EQ((*system)->path().rfind(TempDir() + "\\pm-x-", 0), 0U);
  const std::string system_path = (*system)->path();
  // An open handle can keep Windows from deleting a file, so the object goes first; its path was
  // copied above because it is gone afterwards.
  system->reset();
  EXPECT_TRUE(Remove(system_path));

  // Resolving gives the full path without the "\\?\" prefix.
  auto resolved = ResolveSymlinks((*one)->path());
  ASSERT_TRUE(resolved) << resolved.error().Message();
  EXPECT_FALSE(resolved->starts_with("\\\\?\\")) << *resolved;
  // Compared by identity and not by text, because the resolved spelling may differ, for example
  // where a short 8.3 name was expanded.
  EXPECT_TRUE(fs::equivalent(FromU8(*resolved), FromU8((*one)->path())));
}

TEST(FilesWin32Test, RunningExecutableIsRenamedAsideAndReplaced) {
  // What a self-update does to the program that runs it: the executable is
  // renamed to .old while it runs, the new one takes its name, and the .old
  // file stays until the old program has ended.
  pm::test::TempDir dir;
  const std::string folder = OddFolder(dir);
  const std::string exe = folder + "\\pm-client-windows-amd64.exe";
  auto self = ExecutablePath();
  ASSERT_TRUE(self);
  // The program to be replaced has to be a real executable, so this test's own binary is copied
  // under the client's name.
  ASSERT_TRUE(::CopyFileW(FromU8(*self).c_str(), FromU8(exe).c_str(), FALSE));

  ProcessOptions opts;
  opts.argv = {exe};
  // The steps up to KillGroup need the child alive, or the renames would not meet a running image.
  opts.extra_env = {{"PM_TEST_CHILD", "hang"}};
  auto running = Process::Start(util::Context(), opts);
  ASSERT_TRUE(running) << running.error().Message();

  const std::string old = exe + ".old";
  ASSERT_TRUE(Rename(exe, old)) << "renaming a running executable aside";
  // Made in the executable's own folder, so that the last Rename stays on one volume.
  auto fresh = CreateTemp(folder, ".pm-client-update-", "", 0600);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE((*fresh)->Write("new release"));
  // Closed before the rename, which an open handle could block.
  ASSERT_TRUE((*fresh)->Close());
  ASSERT_TRUE(Chmod((*fresh)->path(), 0755));
  ASSERT_TRUE(Rename((*fresh)->path(), exe));
  EXPECT_EQ(*ReadFile(exe), "new release");
  if (!test::UnderWine()) {
    // Windows keeps a running image from being deleted; Wine does not.
    EXPECT_FALSE(Remove(old));
  }

  (*running)->KillGroup();
  ASSERT_TRUE((*running)->Wait());
  running->reset();
  // The image is unmapped shortly after the process has ended.
  bool removed = false;
  // Up to 100 tries with 50 ms after a failed one, about 5 seconds in all; the first success ends
  // the loop.
  for (int i = 0; i < 100 && !removed; ++i) {
    removed = static_cast<bool>(Remove(old));
    if (!removed) {
      ::Sleep(50);
    }
  }
  EXPECT_TRUE(removed);
}

TEST(FilesWin32Test, PathsOfThisProcess) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().Message();
  EXPECT_TRUE(exe->ends_with("\\platform_test.exe")) << *exe;
  EXPECT_EQ(ProcessID(), static_cast<long>(::GetCurrentProcessId()));
  EXPECT_EQ(PathSeparator(), '\\');
  // Exactly one separator results, whether both parts bring one or neither does.
  EXPECT_EQ(JoinPath("C:\\a\\", "\\b"), "C:\\a\\b");
  EXPECT_EQ(JoinPath("C:\\a", "b"), "C:\\a\\b");
  EXPECT_FALSE(TempDir().ends_with("\\"));

  // %AppData% names the configuration folder.
  wchar_t old[32767];
  // 32767 characters is the limit for a Windows environment variable, so the old value fits. If
  // the variable is not set, n is 0 and the restore below passes null, which deletes it again.
  const DWORD n = ::GetEnvironmentVariableW(L"AppData", old, 32767);
  ::SetEnvironmentVariableW(L"AppData", L"D:\\Roaming Ü");
  // The result is held and checked after the restore, since a failing ASSERT would return before
  // it.
  auto config = UserConfigDir();
  ::SetEnvironmentVariableW(L"AppData", n > 0 ? old : nullptr);
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, "D:\\Roaming Ü");
}

}  // namespace
}  // namespace pm::platform
