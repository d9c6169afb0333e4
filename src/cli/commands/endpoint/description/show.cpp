// `qel endpoint description show`: a local endpoint's authored blurb.
#include "cli/commands/endpoint/defs_endpoint.hpp"
#include "cli/core/output.hpp"
#include "cli/route/roster_identity.hpp"
#include "proto/addr.hpp"
#include "proto/json_build.hpp"
#include "proto/text.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"

namespace qel::cli {

using argparse::Arg;

// The id is positional and optional, so `show` alone is valid input and leaves the choice to
// verb_run.
const argparse::Form<DescriptionShow>& verb_form(std::type_identity<DescriptionShow>) {
  static const auto f = argparse::form<DescriptionShow>(
      argparse::cmd("show").about("Show a local endpoint's authored blurb (the bare `description` view)"),
      {
          Arg::pos("id", 1, &DescriptionShow::id).help("The local endpoint id (auto-detected if omitted)"),
      });
  return f;
}

int verb_run(const DescriptionShow& c, const Invocation& inv) {
  // Resolves the endpoint as `description set` does: the given id first, else the session's.
  std::optional<std::string> who = c.id ? c.id : roster::roster_identity();
  if (!who) {
    proto::oneline::emit("NO_SELF: name an endpoint (--id <id> or $VUN_SESSION_ID)");
    return 1;
  }
  std::optional<store::InfoJson> rec;
  // An id that is no endpoint id names no perch (and no path outside the tree).
  if (proto::identity::check_endpoint_id(*who)) rec = store::info_json::read(store::perch::endpoint_dir(*who));
  // Reached both for a malformed id and for one without a readable record, so the two give the
  // same line.
  if (!rec) {
    proto::oneline::emit("NO_ENDPOINT:" + *who);
    return 1;
  }
  if (inv.json) {
    auto doc = proto::json::make_object();
    proto::json::set(doc, "id", proto::json::make_string(*who));
    // The key is present even without a blurb, with null as its value, so a reader of the JSON
    // need not test for it.
    proto::json::set(doc, "description", proto::json::string_or_null(rec->resources));
    print_stdout(json_text(doc) + "\n");
    return 0;
  }
  // The JSON form takes the text as stored, while this one passes it through visible_lines. A
  // record without a blurb is no error: it prints the notice and exits 0.
  print_stdout(rec->resources ? proto::oneline::visible_lines(*rec->resources) + "\n"
                              : std::string("(no authored blurb — the node seed advertises, if any)\n"));
  return 0;
}

}  // namespace qel::cli
