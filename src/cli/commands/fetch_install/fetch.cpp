// `qel fetch <url> [dest]`: pull a served file.
#include "cli/core/commands.hpp"
#include "cli/commands/fetch_install/fetch_url.hpp"

namespace qel::cli {

using argparse::Arg;

// The destination may be left out, in which case fetch_destination derives a name from the url.
// The exit codes in the help text are produced by fetch_url, where 3 is returned only for an HTTP
// 403, so the two must be changed together.
const argparse::Form<Fetch>& verb_form(std::type_identity<Fetch>) {
  static const auto f = argparse::form<Fetch>(
      argparse::cmd("fetch")
          .about("Pull a served file to a local path")
          .more("`qel fetch <node>/f/<name> [dest]`. Exit 0 wrote the file, 3 the owner refused it (an access "
                "decision — do not retry), 1 everything else."),
      {
          Arg::pos("url", 1, &Fetch::url)
              .required()
              .help("A full node-prefixed URL, or the `<node>/f/<name>` shorthand"),
          Arg::pos("dest", 2, &Fetch::dest)
              .parser(argparse::path_parser)
              .help("Where to write it; defaults to the served name in this directory"),
          Arg::flag("force", &Fetch::force).help("Overwrite an existing destination"),
      });
  return f;
}

// Passes the whole struct on, since fetch_url needs the force flag as well as both positionals.
int verb_run(const Fetch& f, const Invocation&) { return fetch_url(f); }

}  // namespace qel::cli
