// `qel endpoint monic list`: the monics this endpoint holds.
#include "cli/commands/endpoint/defs_endpoint_monic.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<MonicList>& verb_form(std::type_identity<MonicList>) {
  static const auto f = argparse::form<MonicList>(
      argparse::cmd("list")
          .about("List the monics this endpoint holds (the bare `monic` view)")
          .more("A record that is present but unreadable is listed under its own id and marked unreadable: the "
                "delivery edge reads it as never having matched anything, so this view is where it stays findable "
                "and fixable."),
      {
          Arg::opt("owner", &MonicList::owner).help("Whose monics to list (auto-detected from the session if omitted)"),
      });
  return f;
}

int verb_run(const MonicList&, const Invocation&) { return not_provided_yet("endpoint monic list"); }

}  // namespace qel::cli
