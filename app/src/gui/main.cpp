#include "run.hpp"

int main(int argc, char** argv) { quillon_gui::run(argc, argv); }
