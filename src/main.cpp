/*
 * Passes the arguments to run_cli_main, whose result becomes the exit status.
 */
#include "cli/dispatch.hpp"

int main(int argc, char** argv) { return qv::cli::run_cli_main(argc, argv); }
