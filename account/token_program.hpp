// pelrin-oauth2, the program that gets the bearer token of an account with
// OAUTH2_TOKEN_URL. It links libcurl, which the senders do not: a run
// without the key loads none.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account/account.hpp"
#include "text/error.hpp"
#include "text/secret.hpp"

namespace pelrin {

// The folder of the running program's own file (/proc/self/exe, links
// resolved), never one found through PATH. Errors: "pelrin-oauth2: cannot
// find the program's own directory ...".
[[nodiscard]] Result<std::string> OwnFolder();

// Runs "pelrin-oauth2 --config FILE --account SECTION token" from the first
// of folders that holds an executable pelrin-oauth2 (the first folder when
// none does, so the error names where it was looked for), and returns the
// access token it printed. pelrin-oauth2 writes its own log line and exits
// with status 1: that failure is an empty text.
[[nodiscard]] Result<Secret> RunTokenProgram(std::span<const std::string> folders,
                                             const std::string& config_path,
                                             const AccountSettings& settings);

}  // namespace pelrin
