// `qel endpoint description set`: author this endpoint's blurb.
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

const argparse::Form<DescriptionSet>& verb_form(std::type_identity<DescriptionSet>) {
  static const auto f = argparse::form<DescriptionSet>(
      argparse::cmd("set").about(
          "Author this endpoint's blurb (the agent refines its own at runtime; an empty string clears it "
          "back to the node-config seed)"),
      {
          Arg::pos("text", 1, &DescriptionSet::text).required().help("The blurb text (\"\" clears)"),
          Arg::opt("id", &DescriptionSet::id).help(local_endpoint_id_help),
      });
  return f;
}

int verb_run(const DescriptionSet& c, const Invocation&) {
  std::optional<std::string> who = c.id ? c.id : roster::roster_identity();
  if (!who) {
    proto::oneline::emit("NO_SELF: name an endpoint (--id <id> or $VUN_SESSION_ID)");
    return 1;
  }
  const std::string id = *who;
  if (auto ok = proto::identity::check_endpoint_id(id); !ok) {
    proto::oneline::emit("DESCRIPTION_FAIL:" + id + ": " + proto::identity::fmt_id_error(ok.error()));
    return 1;
  }
  const std::string text(proto::text::trim(c.text));
  std::optional<std::string> blurb;
  if (!text.empty()) blurb = text;
  if (auto w = store::info_json::set_resources(store::perch::endpoint_dir(id), blurb); !w) {
    proto::oneline::emit("DESCRIPTION_FAIL:" + id + ": " + w.error().text);
    return 1;
  }
  proto::oneline::emit(blurb ? "DESCRIPTION_SET:" + id + ": " + text
                             : "DESCRIPTION_CLEARED:" + id + " (node seed advertises, if any)");
  return 0;
}

}  // namespace qel::cli
