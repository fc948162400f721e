#pragma once

// What the Gemini CLI keeps of each folder it ran in, under its home
// ($GEMINI_CLI_HOME, else the user's home): <home>/.gemini/projects.json
// maps the folder's absolute path (links resolved; lower case on Windows) to
// a short name, its slug, and the folders tmp/<slug> (the sessions, in
// chats/) and history/<slug> each hold a .project_root file naming the
// folder. With its own session clean-up off, nothing of it goes by itself.

#include <string>
#include <string_view>
#include <vector>

namespace pm::harness::gemini {

// Removes what the tool keeps of the folder `dir`, which is gone and where no
// session will be resumed: every tmp/<slug> and history/<slug> whose
// .project_root names `dir`, with all it holds, and the folder's entry in
// projects.json. The entry is edited only while the tool's own lock on
// that file (the folder projects.json.lock) can be taken at once; else it
// stays, which costs one line. Nothing of any other folder is touched;
// failures are ignored.
void ForgetFolder(const std::string& dir);

// The tool's folder: <home>/.gemini, home being $GEMINI_CLI_HOME, else the
// user's home; empty when there is none.
std::string toolDir();

// True when `path`, as the tool wrote it (a .project_root, a key of
// projects.json), is one of `names` (FolderNames).
bool namedBy(const std::vector<std::string>& names, std::string_view path);

// A slug as the tool makes them; anything else (a path, "..") is no folder
// name of its.
bool validSlug(std::string_view slug);

// ForgetFolder with the tool's folder `gemini_dir` (<home>/.gemini).
void forgetFolderIn(const std::string& gemini_dir, const std::string& dir);

}  // namespace pm::harness::gemini
