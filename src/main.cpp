// Entry point: runs the session driver and turns its outcome into the exit status.
#include "cli/run.hpp"

int main(int argc, char** argv) { return vx::cli::main(argc, argv); }
