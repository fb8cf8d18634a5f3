/*
 * Joins the fixed release number with the build id, the latter in parentheses.
 */
#include "version.hpp"

#include "quillon/build_id.hpp"

namespace quillon_gui {

std::string version_text() { return std::string("0.9.114 (") + quillon::build_id() + ")"; }

}  // namespace quillon_gui
