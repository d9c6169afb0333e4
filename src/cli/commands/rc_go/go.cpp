// `qel go <id>`: take me to this endpoint, whatever state it is in.
#include "cli/commands/rc_go/cmd_rc_go.hpp"
#include "cli/core/commands.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<Go>& verb_form(std::type_identity<Go>) {
  static const auto f = argparse::form<Go>(
      argparse::cmd("go")
          .about("Take me to this endpoint — whatever state it is in")
          .more("The one verb for \"put me at the controls of `<id>`\". It reads the endpoint's state and does "
                "whatever that state needs before handing you the terminal: attaches when it is already up, "
                "asks before kicking a controller off it, resumes its latest session when it is offline (waking "
                "it first when it was suspended; a suspended endpoint whose session still runs is attached to as "
                "it is), and starts its first session when it has never run one. The "
                "lifecycle verbs under `endpoint` (**create**/**start**/**resume**) are the same steps taken "
                "one at a time, without the attach."),
      {
          Arg::pos("id", 1, &Go::id).required().help("The endpoint id to be taken to"),
      });
  return f;
}

int verb_run(const Go& g, const Invocation&) { return run_go(g); }

}  // namespace qel::cli
