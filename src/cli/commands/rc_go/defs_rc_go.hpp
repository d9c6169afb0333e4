// Arguments of `qel rc` and `qel go`. Their field sets are in commands.hpp.
#pragma once

#include "cli/args/argparse.hpp"

namespace qel::cli::defs {

void define_rc(argparse::CmdDef& rc);
void define_go(argparse::CmdDef& go);

}  // namespace qel::cli::defs
