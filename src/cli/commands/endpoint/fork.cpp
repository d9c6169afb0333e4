// `qel endpoint fork`: fork an endpoint into another subnet as a NEW identity.
#include "cli/commands/endpoint/defs_endpoint.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<EndpointFork>& verb_form(std::type_identity<EndpointFork>) {
  static const auto f = argparse::form<EndpointFork>(
      argparse::cmd("fork")
          .about("Fork an endpoint into another subnet as a NEW identity")
          .more("Anchor subnets are immutable — fork is the cross-subnet move, never a re-home. Seeds the fork "
                "with a one-time copy of the source's mind (live + project tiers, monics included); the two "
                "diverge immediately (no ongoing sync). The source is untouched unless --delete-source.")
          .more("The source may live on ANOTHER node: name it `id@node` and the fork is made where the source is, "
                "by that node. That needs the source's owner to admit you for BOTH `FORK` and `DISCOVER` on it — "
                "`FORK` alone cannot be exercised, because without `DISCOVER` you cannot resolve the endpoint you "
                "were given permission to fork. `--delete-source` is LOCAL ONLY: a fork across nodes never "
                "deletes, and asking for one is refused rather than quietly downgraded to a copy."),
      {
          Arg::pos("src", 1, &EndpointFork::src)
              .required()
              .help("The source endpoint (qualified `id@node` forks one a paired peer holds)"),
          Arg::pos("new_id", 2, &EndpointFork::new_id)
              .required()
              .help("The fork's id (must differ from the source on the same node)"),
          Arg::opt("subnet", &EndpointFork::subnet).required().help("The fork's anchor subnet — the target (must be a member)"),
          Arg::flag("delete_source", &EndpointFork::delete_source)
              .help("Delete the source endpoint (perch + tracked mind) after the copy"),
      });
  return f;
}

int verb_run(const EndpointFork&, const Invocation&) { return not_provided_yet("endpoint fork"); }

}  // namespace qel::cli
