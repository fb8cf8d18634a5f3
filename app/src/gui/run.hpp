#pragma once

namespace quillon_gui {

// The whole start-up, then the window's event loop on this (the main) thread. Never returns: the
// process ends with status 0 after a help or version request or when the window has closed, and
// with status 101 when the window shell cannot be built.
[[noreturn]] void run(int argc, char** argv);

}  // namespace quillon_gui
