/*
 * Checks shell::build_csp against a table of policies and hash lists, comparing the whole
 * resulting header text for each case. The cases show that script-src is appended when it is
 * absent and that only the first script-src is extended when there are several. They also show
 * that 'self' is added only when no 'self' in any case is already there, and that blank runs,
 * empty directives and the trailing semicolon are tidied away.
 */
#include <gtest/gtest.h>

#include "shell/csp.hpp"

namespace {

// One table row: name becomes the test's suffix, policy is the configured text and hashes are
// appended in list order.
struct Case {
  const char* name;
  const char* policy;
  std::vector<std::string> hashes;
  const char* expected;
};

class BuildCsp : public testing::TestWithParam<Case> {};

TEST_P(BuildCsp, AddsTheHashesToScriptSrc) {
  const auto& c = GetParam();
  EXPECT_EQ(shell::build_csp(c.policy, c.hashes), c.expected);
}

// Hash sources already quoted and prefixed; build_csp appends them as given, as the expected texts
// show.
const std::string A = "'sha256-AAAA'";
const std::string B = "'sha256-BBBB'";

// The lambda turns each case's name into the test's name, so names must be unique and made only of
// letters, digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuildCsp,
    testing::Values(
        Case{"configured_policy_gets_script_src",
             "default-src 'self'; style-src 'self' 'unsafe-inline';",
             {A, B},
             "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-AAAA' 'sha256-BBBB'"},
        Case{"no_hashes_keeps_the_directives", "default-src 'self'; style-src 'self' 'unsafe-inline';", {},
             "default-src 'self'; style-src 'self' 'unsafe-inline'"},
        Case{"existing_script_src_without_self", "default-src 'none'; script-src https://cdn.example", {A},
             "default-src 'none'; script-src https://cdn.example 'self' 'sha256-AAAA'"},
        Case{"self_is_not_added_twice_in_any_case", "script-src 'SELF'; img-src data:", {A},
             "script-src 'SELF' 'sha256-AAAA'; img-src data:"},
        Case{"directive_name_in_other_case", "Script-Src 'self'", {B}, "Script-Src 'self' 'sha256-BBBB'"},
        Case{"only_the_first_script_src_is_extended", "script-src 'self'; script-src 'none'", {A},
             "script-src 'self' 'sha256-AAAA'; script-src 'none'"},
        Case{"blanks_and_empty_directives_are_tidied", "  default-src   'self' ;; ", {A},
             "default-src 'self'; script-src 'self' 'sha256-AAAA'"},
        Case{"empty_policy", "", {A}, "script-src 'self' 'sha256-AAAA'"},
        Case{"style_src_is_left_as_configured", "style-src 'self' 'unsafe-inline'", {A},
             "style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-AAAA'"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
