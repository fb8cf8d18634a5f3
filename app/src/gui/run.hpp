#pragma once

#include "shell/shell.hpp"

namespace quillon_gui {

// The whole start-up, then the window's event loop on this (the main) thread. Never returns: the
// process ends with status 0 after a help or version request or when the window has closed, and
// with status 101 when the window shell cannot be built.
// `also` runs after the program's own setup, on the main thread: a test program built on this
// start-up uses it to reach the page; the program itself passes nothing.
[[noreturn]] void run(int argc, char** argv, shell::SetupHook also = {});

}  // namespace quillon_gui
