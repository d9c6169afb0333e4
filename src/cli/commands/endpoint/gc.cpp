// `qel endpoint gc`: census the perch tree for perch directories that outlived their endpoint.
#include "cli/commands/endpoint/defs_endpoint.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;
using R = EndpointGc;

const argparse::Form<R>& verb_form(std::type_identity<R>) {
  static const auto f = argparse::form<R>(
      argparse::cmd("gc")
          .about("Census the perch tree for perch directories that outlived their endpoint")
          .more("REPORTS BY DEFAULT AND DELETES NOTHING. A perch directory is residue only when it carries NO "
                "endpoint record — no `info.json` — because the perch dir plus its record IS the endpoint record "
                "on this node (the registry is an address table, and every offline endpoint is legitimately absent "
                "from it). Age and last-touched are never consulted: a dormant endpoint, a suspended session and a "
                "long-idle live agent all look \"old\".")
          .more("Even then only part of the residue is deletable. A recordless dir holding a SPOOL keeps the only "
                "surviving copy of whatever was queued for it, and an EMPTY dir is also what a bringup owns "
                "mid-create — both are refused permanently and REPORTED by path with the manual remedy. A refused "
                "directory also shields everything beneath it: refusing means the contents are not modified "
                "either. `--reap` removes exactly the rest."),
      {
          Arg::flag("reap", &R::reap)
              .help("Also REMOVE the RESIDUE-REAPABLE directories the census names (recordless, spool-less, non-empty, "
                    "no write "
                    "in flight, no held child, no refused ancestor). Everything else is still only reported. The "
                    "census itself "
                    "prints identically with and without this flag"),
      });
  return f;
}

int verb_run(const R&, const Invocation&) { return not_provided_yet("endpoint gc"); }

}  // namespace qel::cli
