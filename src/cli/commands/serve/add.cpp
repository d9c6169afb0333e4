// `qel serve add`: serve a file or directory at its current path.
#include "cli/commands/serve/defs_serve.hpp"
#include "cli/commands/serve/serve_run.hpp"
#include "cli/core/output.hpp"
#include "proto/oneline.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<ServeAdd>& verb_form(std::type_identity<ServeAdd>) {
  static const auto f = argparse::form<ServeAdd>(
      argparse::cmd("add").about(
          "Serve a file or directory at its current path. Edits are visible; removing the source makes its URL "
          "answer not found"),
      {
          Arg::pos("path", 1, &ServeAdd::path).required().parser(argparse::path_parser),
          Arg::opt("as_name", &ServeAdd::as_name)
              .long_name("as")
              .value_name("NAME")
              .help("Choose a served name; collisions receive a stable numbered suffix"),
      });
  return f;
}

// Returns 1 by itself only when no request could be built, for instance from an empty path, and
// the daemon has not been contacted by then. Otherwise the status is that of run_serve.
int verb_run(const ServeAdd& c, const Invocation& inv) {
  // A relative path is joined to this process's current directory, as the daemon may run in
  // another: notes/a.txt typed in /srv goes out as /srv/notes/a.txt.
  auto request = add_request(c.path, c.as_name);
  if (!request) {
    proto::oneline::emit(request.error());
    return 1;
  }
  return run_serve(*request, inv.json, false, false);
}

}  // namespace qel::cli
