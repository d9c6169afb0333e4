// What the shell verbs share: the shell reference and the --owner option.
#pragma once

#include <string>

#include "cli/args/argparse.hpp"

namespace qel::cli::shell {

template <class Rec>
argparse::Bound<Rec> shell_ref(std::string help) {
  return argparse::Arg::pos("shell_ref", 1, &Rec::shell_ref).required().help(std::move(help));
}

// Every verb but spawn leaves --owner without a help text.
template <class Rec>
argparse::Bound<Rec> owner() {
  return argparse::Arg::opt("owner", &Rec::owner);
}

}  // namespace qel::cli::shell
