#pragma once
// Written at build time from app/window.json and app/frontend/ (see app/gui.cmake).
#include "shell/assets.hpp"
#include "shell/config.hpp"

namespace quillon_gui {

shell::AppConfig app_config();
const shell::EmbeddedAssets& page_assets();

}  // namespace quillon_gui
