#pragma once
// The application handle and windows of the session code, over our window shell.
#include <memory>

#include "app_handle.hpp"
#include "shell/shell.hpp"

namespace quillon_gui {

std::shared_ptr<AppHandle> make_app_handle(shell::App app);
std::shared_ptr<Window> make_window(shell::Window window, shell::App app);

}  // namespace quillon_gui
