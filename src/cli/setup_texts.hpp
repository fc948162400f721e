#pragma once

#include "selfupdate/default_site.hpp"

#include <string_view>

namespace pm::cli {

// The site address the setup dialogue shows as an example in its server
// question; the usage text shows the same one for setup's --server.
inline constexpr std::string_view kExampleSiteURL = selfupdate::DefaultBaseURL;

// The prefix of every agent token the Pallmark server issues; the token
// question names it so that a user can tell the agent token from other keys.
inline constexpr std::string_view kAgentTokenPrefix = "pmat_";

}  // namespace pm::cli
