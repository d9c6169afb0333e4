// Arguments of `qel fetch` and `qel install`. Their field sets are in commands.hpp.
#pragma once

#include "cli/args/argparse.hpp"

namespace qel::cli::defs {

void define_fetch(argparse::CmdDef& fetch);
void define_install(argparse::CmdDef& install);

}  // namespace qel::cli::defs
