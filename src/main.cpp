// qel: one executable for the command line, the daemon and the brain.
#include "cli/entry.hpp"

int main(int argc, char** argv) { qel::cli::entry(argc, argv); }
