// `qel serve list`: the exposed paths and their URLs.
#include "cli/commands/serve/defs_serve.hpp"
#include "cli/commands/serve/serve_run.hpp"
#include "cli/core/output.hpp"

namespace qel::cli {

const argparse::Form<ServeList>& verb_form(std::type_identity<ServeList>) {
  static const auto f =
      argparse::form<ServeList>(argparse::cmd("list").about("List exposed paths and their URLs. Supports --json"), {});
  return f;
}

int verb_run(const ServeList&, const Invocation& inv) {
  return run_serve(wire::serve::ServeRequest{wire::serve::req::List{}}, inv.json, false, false);
}

}  // namespace qel::cli
