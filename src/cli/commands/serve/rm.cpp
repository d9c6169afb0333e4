// `qel serve rm`: stop serving an entry.
#include "cli/commands/serve/defs_serve.hpp"
#include "cli/commands/serve/serve_run.hpp"
#include "cli/core/output.hpp"

namespace qel::cli {

using argparse::Arg;

// One required positional takes either a name or an id; nothing here tells them apart.
const argparse::Form<ServeRm>& verb_form(std::type_identity<ServeRm>) {
  static const auto f = argparse::form<ServeRm>(
      argparse::cmd("rm").about("Stop serving an entry by name or id. Does not delete the source"),
      {Arg::pos("name_or_id", 1, &ServeRm::name_or_id).required()});
  return f;
}

// The text goes to the daemon as typed. Both false flags keep run_serve from touching the LAN
// firewall.
int verb_run(const ServeRm& c, const Invocation& inv) {
  return run_serve(wire::serve::ServeRequest{wire::serve::req::Remove{c.name_or_id}}, inv.json, false, false);
}

}  // namespace qel::cli
