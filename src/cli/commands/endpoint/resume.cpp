// `qel endpoint resume`: resume an endpoint's LATEST session.
#include "cli/commands/endpoint/cmd_endpoint_create.hpp"
#include "cli/commands/endpoint/defs_endpoint.hpp"

namespace qel::cli {

using argparse::Arg;

// The form is a function-local static: it is built on the first call and later calls return the
// same object, so callers may keep the reference. The type_identity argument carries no data and
// only selects this overload by command type.
const argparse::Form<EndpointResume>& verb_form(std::type_identity<EndpointResume>) {
  static const auto f = argparse::form<EndpointResume>(
      argparse::cmd("resume")
          .about("Resume an endpoint's LATEST session")
          .more("Brings the endpoint back up on the last session it recorded, in the project folder that session "
                "ran in. An endpoint that has never recorded a session has nothing to resume — **start** it "
                "instead. The siblings are **start** (a fresh session), **wake** (it is only resting, not "
                "offline), and `qel go <id>` (resume-and-attach)."),
      {Arg::pos("id", 1, &EndpointResume::id).required().help("The endpoint id whose latest session to resume")});
  return f;
}

// No fallback for a missing id is needed here, because the form marks it required.
int verb_run(const EndpointResume& c, const Invocation&) { return cmd_endpoint_resume(c.id); }

}  // namespace qel::cli
