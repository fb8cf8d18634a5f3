#pragma once
// The Content-Security-Policy header of an HTML page: the configured policy with the page's
// script hashes added to its "script-src" directive.
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// Directives are split at ";" and rejoined with "; ". When `script_hashes` is not empty, the first
// "script-src" directive (appended when the policy has none) gets 'self' unless it already lists
// it, then every hash in the given order. With no hashes the directives are kept as configured.
std::string build_csp(std::string_view policy, const std::vector<std::string>& script_hashes);

}  // namespace shell
