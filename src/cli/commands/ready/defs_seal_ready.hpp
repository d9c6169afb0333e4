// Arguments of `qel seal` (its subcommands mint and enroll-authenticator), `qel ready`
// and `qel how-to`. `qel whoami` takes none. Their field sets are in commands.hpp.
#pragma once

#include "cli/args/argparse.hpp"

namespace qel::cli::defs {

void define_seal(argparse::CmdDef& seal);
void define_ready(argparse::CmdDef& ready);
void define_how_to(argparse::CmdDef& how_to);

}  // namespace qel::cli::defs
