// `qel api VERB`: the harness hooks' entry points.
#include "cli/api/api_dispatch.hpp"
#include "cli/core/commands.hpp"
#include "platform/result.hpp"

namespace qel::cli {

// The form is built on the first call and kept, so the reference stays valid. A verb is required,
// so a bare `qel api` does not parse.
const argparse::Form<Api>& verb_form(std::type_identity<Api>) {
  static const auto f = argparse::form<Api>(
      argparse::cmd("api")
          .subcommands(argparse::SubMode::Required)
          .about("Harness-contract inbound surface (hook entry points)")
          .more("The entry points a harness's hooks fire to keep qel-core's on-disk state in sync."),
      {});
  return f;
}

// QEL_TRY hands a parse error straight back, so an Api exists only with its arguments read.
qel::Result<Api, argparse::ParseError> verb_read(std::type_identity<Api>, argparse::Matches& m) {
  QEL_TRY(command, parse_api_args(m));
  return Api{std::move(command)};
}

int verb_run(const Api& a, const Invocation& inv) { return api::api_dispatch(a.args, inv.json); }

}  // namespace qel::cli
