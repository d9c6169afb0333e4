// `qel update adapters`: update release-shipped adapters.
#include "cli/commands/update_docs/defs_update_docs.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<UpdateAdapters>& verb_form(std::type_identity<UpdateAdapters>) {
  static const auto f = argparse::form<UpdateAdapters>(
      argparse::cmd("adapters")
          .about("Update release-shipped adapters (an alias of `qel adapter update`, which also stays). With "
                 "no names, every release-shipped adapter is swept; with names (comma-separated), exactly "
                 "those. Names are validated before anything updates, one adapter's failure never stops the "
                 "rest, and a summary line reports each outcome"),
      {
          Arg::pos("names", 1, &UpdateAdapters::names)
              .help("Adapters to update, comma-separated (e.g. `coder-qel,other`). Omit to sweep every "
                    "release-shipped adapter"),
      });
  return f;
}

int verb_run(const UpdateAdapters&, const Invocation&) { return not_provided_yet("update adapters"); }

}  // namespace qel::cli
