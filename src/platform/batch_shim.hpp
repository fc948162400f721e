#pragma once

#include <optional>
#include <string>
#include <string_view>

// Recognises the batch file npm installs on Windows for a package whose
// command is a native program. Pure logic, so it is tested everywhere.
namespace pm::platform {

// The program that the batch file `script` does nothing but start with all
// of its own arguments, as written relative to the batch file's folder
// ("node_modules\pkg\bin\tool.exe"); none for any other script. Such a
// program can be started directly, which matters because cmd.exe cannot
// pass an argument holding a line break.
std::optional<std::string> ExecutableShimTarget(std::string_view script);

// The script that the batch file `script`, npm's shim for a package whose
// command is a node program (the Codex CLI's codex.cmd), does nothing but
// run with all of its own arguments, as written relative to the batch
// file's folder ("node_modules\pkg\bin\tool.js"); none for any other
// script. The shim runs it with the node.exe of its own folder when there is
// one, else with node from the search path (PATHEXT without .JS), so the
// caller can start node with the script directly.
std::optional<std::string> NodeShimScript(std::string_view script);

}  // namespace pm::platform
