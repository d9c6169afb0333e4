// `qel endpoint list`: merged endpoint listing (the bare `qel endpoint` view).
#include "cli/commands/endpoint/cmd_endpoint_list.hpp"
#include "cli/commands/endpoint/defs_endpoint.hpp"

namespace qel::cli {

using argparse::Arg;

// Declares the options of the merged listing and forwards them. verb_run does no work of its own:
// it unpacks the parsed values into cmd_endpoint_list, the same function that the bare `qel
// endpoint` calls with every option off. A change to that function's parameters therefore has to
// be made in both callers.
const argparse::Form<EndpointList>& verb_form(std::type_identity<EndpointList>) {
  static const auto f = argparse::form<EndpointList>(
      argparse::cmd("list")
          .about("Merged endpoint listing (the bare `qel endpoint` view)")
          .more("Every member subnet's endpoints grouped by subnet, with this session's own endpoint pinned at the "
                "top, AND this node's local perches merged in (so an endpoint that has just come online shows before "
                "it is advertised). `--subnet` filters the subnet view to one subnet; `--detail` adds each "
                "endpoint's description blurb."),
      {
          Arg::opt("subnet", &EndpointList::subnet).help("Limit the subnet view to one subnet"),
          Arg::flag("detail", &EndpointList::detail).help("Add each endpoint's description blurb to the rows"),
          Arg::flag("show_all", &EndpointList::show_all)
              .help("Also show suspended (resting) endpoints of other nodes, which are hidden by default; this node's "
                    "own endpoints are always listed, by whether their session is live"),
          Arg::flag("workers", &EndpointList::workers)
              .help("Also show worker perches, which are hidden by default (they are process-local machinery under a "
                    "parent "
                    "agent, not standalone endpoints)"),
      });
  return f;
}

// The flags are plain bools passed by position, so swapping two of them would still compile. With
// `--workers` alone, detail and show_all are false and the fourth argument is true.
int verb_run(const EndpointList& c, const Invocation& inv) {
  return cmd_endpoint_list(c.subnet, c.detail, c.show_all, c.workers, inv.json);
}

}  // namespace qel::cli
