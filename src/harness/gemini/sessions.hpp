#pragma once

// The sessions the worker's runs leave with the Gemini CLI. The tool records
// every session of a folder's project in <home>/.gemini/tmp/<slug>:
// chats/session-<YYYY-MM-DDTHH-MM>-<first 8 of its id>.jsonl (one file, or a
// second when a resume falls in a later minute; each starts with a header
// line naming the session's id), chats/<id>/ (its subagents' sessions),
// logs/session-<id>.jsonl, tool-outputs/session-<id>/ (long outputs of its
// commands) and <id>/. The worker turns the tool's own clean-up off for its
// runs (it deletes a session resumed in a later minute), so it clears them
// itself.
//
// A session is the worker's when its first message, the tool's
// <session_context>, names a launch's routine folder
// (<run folder>/.gemini/pm-client-routines/...) among the workspace
// folders: every launch of the worker includes one, and nothing else does.
// The tool takes no lock on these files.

#include "harness/tools.hpp"
#include "util/time.hpp"

#include <string>
#include <vector>

namespace pm::harness::gemini {

// Sweeps the tool's folder (toolDir) for `scope`: sweepIn.
void Sweep(const SweepScope& scope);

// Removes from the projects of `gemini_dir` whose .project_root names the
// workspace `workspace` or one of its todo folders every session of the
// worker's own whose chat files were all last written before `before`, with
// all the tool keeps of it; sessions of anyone else, of other folders, and
// any whose files cannot be read as the tool's stay. Returns the ids of the
// sessions removed; failures are ignored (what stays is tried again next
// time).
std::vector<std::string> sweepIn(const std::string& gemini_dir,
                                 const std::string& workspace,
                                 util::SysNanos before);

}  // namespace pm::harness::gemini
