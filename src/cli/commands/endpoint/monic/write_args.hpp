// The arguments `monic add` and `monic update` share: one monic named by --target
// with --triggers, or --batch instead of both.
#pragma once

#include <string>
#include <vector>

#include "cli/args/argparse.hpp"

namespace qel::cli {

// Begins in lower case because it is appended to a lead-in, as in "The new trigger set: " for
// `update`.
inline const std::string monic_triggers_example =
    "a JSON array of matchers, e.g. `[{\"kind\":\"sender\",\"pattern\":\"mallory\"}]`. A pattern is a "
    "case-insensitive substring unless you add `\"regex\":true`";

// `remove` uses this wording as well, though it takes none of the other shared arguments.
inline const std::string monic_write_owner_help = "Whose mind to write in (auto-detected from the session if omitted)";

// Write must have members target, triggers, batch and owner that these argument kinds can bind to.
template <class Write>
std::vector<argparse::Bound<Write>> monic_write_args(std::string target_help, std::string triggers_help) {
  using argparse::Arg;
  // The two rules together leave two valid shapes: `--target a` alone fails for lack of
  // --triggers, and `--batch --target a` fails as a conflict.
  return {
      Arg::opt("target", &Write::target).required_unless_any({"batch"}).help(std::move(target_help)),
      Arg::opt("triggers", &Write::triggers).required_unless_any({"batch"}).help(std::move(triggers_help)),
      Arg::flag("batch", &Write::batch)
          .conflicts({"target", "triggers"})
          .help("Read several whole monics from stdin as a JSON array instead of one body. Each element carries "
                "its own id, triggers and text"),
      Arg::opt("owner", &Write::owner).help(monic_write_owner_help),
  };
}

}  // namespace qel::cli
