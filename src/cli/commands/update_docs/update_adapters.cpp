// `qel update adapters`: update release-shipped adapters.
#include "cli/commands/update_docs/defs_update_docs.hpp"
#include "cli/commands/adapter/adapter_common.hpp"
#include "proto/version.hpp"

namespace qel::cli {

using argparse::Arg;

// `names` is optional, so a bare `qel update adapters` leaves it none, which asks for the sweep.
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

// The names go on as one unsplit text, such as "coder-qel,other". The version handed over is the
// running program's; unlike the adapters leg of bare `qel update`, a staged release is not looked
// at, so with 1.4.0 running and 1.5.0 staged it is 1.4.0.
int verb_run(const UpdateAdapters& u, const Invocation&) {
  return adapter::cmd_adapter_update(adapter::adapters_root(), u.names, proto::program_version);
}

}  // namespace qel::cli
