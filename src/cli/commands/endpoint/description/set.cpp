// `qel endpoint description set`: author this endpoint's blurb.
#include <filesystem>
#include <system_error>

#include "cli/commands/endpoint/cmd_endpoint_helpers.hpp"
#include "cli/commands/endpoint/defs_endpoint.hpp"
#include "cli/core/output.hpp"
#include "cli/route/advertised.hpp"
#include "cli/route/roster_identity.hpp"
#include "net/registry/registry_bounds.hpp"
#include "proto/addr.hpp"
#include "proto/json_build.hpp"
#include "proto/text.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/trust/subnet.hpp"

namespace qel::cli {

using argparse::Arg;

// The text is required even for clearing: the user must pass "" explicitly, so leaving it out
// cannot wipe a blurb.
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

namespace {

// Appended straight after a reason, hence the leading dash. It says that nothing was changed, so
// it belongs only where no write was made or the old description was put back first.
constexpr const char* kFullAdvice =
    " — nothing was changed; shorten it, or purge the endpoints the subnet no longer needs (`qel endpoint purge "
    "<id>` on the node that holds each), then try again";

// What the registry of a subnet this node holds would pass, were the endpoint's
// description `blurb`; none when each has room for it.
std::optional<std::string> room_for(const std::string& id, const std::optional<std::string>& blurb) {
  // A missing record, or one without a description, counts as 0 bytes.
  const auto old = store::info_json::read(store::perch::endpoint_dir(id));
  const auto was = old && old->resources ? net::registry::quoted_bytes(*old->resources) : 0;
  const auto grown = blurb ? net::registry::quoted_bytes(*blurb) : 0;
  // Only growth needs room. Going from 40 quoted bytes to 30 returns at once without loading the
  // subnets; going from 40 to 100 asks each for 60 more.
  if (grown <= was) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& s : store::subnet::load_store().subnets) names.push_back(s.name);
  auto full = net::registry::first_without_room(net::registry::rows_dir(), names, grown - was);
  if (!full) return std::nullopt;
  return net::registry::registry_full_words(full->first, full->second, grown - was);
}

}  // namespace

// Works in three stages: the refusals, which leave the record untouched; the write; then, for a
// longer description, a wait for the registry's verdict, which may undo the write.
int verb_run(const DescriptionSet& c, const Invocation&) {
  std::optional<std::string> who = c.id ? c.id : roster::roster_identity();
  if (!who) {
    proto::oneline::emit("NO_SELF: name an endpoint (--id <id> or $VUN_SESSION_ID)");
    return 1;
  }
  const std::string id = *who;
  // Comes before the id is used to build a path.
  if (auto ok = proto::identity::check_endpoint_id(id); !ok) {
    proto::oneline::emit("DESCRIPTION_FAIL:" + id + ": " + proto::identity::fmt_id_error(ok.error()));
    return 1;
  }
  // Only an endpoint's own record takes its description: none is made for a name that has none.
  if (std::error_code ec; !std::filesystem::exists(store::perch::info_json_path(id), ec)) {
    // The error_code form of exists does not throw and gives false on an error, so a path that
    // cannot be examined ends here too.
    proto::oneline::emit("DESCRIPTION_FAIL:" + id + ": no endpoint by that id is on " + self_node_display() +
                         ", so nothing was changed — create it with `qel endpoint create " + id +
                         "`, or check the spelling with `qel endpoint list`");
    return 1;
  }
  // Trimmed first, so that outer blanks count neither in the empty test nor towards the limit.
  const std::string text(proto::text::trim(c.text));
  std::optional<std::string> blurb;
  if (!text.empty()) blurb = text;
  // Counts bytes, not characters; a text of exactly kDescriptionMax bytes passes.
  if (text.size() > net::registry::kDescriptionMax) {
    proto::oneline::emit("DESCRIPTION_TOO_LONG:" + id + ": the description is " + std::to_string(text.size()) +
                         " bytes, past the " + std::to_string(net::registry::kDescriptionMax) +
                         " bytes an endpoint's description holds — nothing was changed; shorten it and try again");
    return 1;
  }
  if (auto full = room_for(id, blurb)) {
    proto::oneline::emit("DESCRIPTION_FAIL:" + id + ": " + *full + kFullAdvice);
    return 1;
  }
  const auto dir = store::perch::endpoint_dir(id);
  // Read before the write, as set_resources replaces the value that may have to be put back.
  const auto old = store::info_json::read(dir);
  if (auto w = store::info_json::set_resources(dir, blurb); !w) {
    proto::oneline::emit("DESCRIPTION_FAIL:" + id + ": " + w.error().text);
    return 1;
  }
  // A longer row may find no room the snapshot files did not yet show: the registry's
  // own tick says, and a description it left out is put back.
  const auto before = old ? old->resources : std::nullopt;
  // A text that is no longer than the old one skips the wait; a missing description is measured as
  // an empty text on both sides.
  if (net::registry::quoted_bytes(blurb.value_or("")) > net::registry::quoted_bytes(before.value_or(""))) {
    // The clock is read after the write, so it marks a moment when the new text was already
    // stored.
    auto verdict = await_advertised(id, net::registry::steady_now_ns());
    if (verdict.kind == AdvertVerdict::Kind::LeftOut) {
      (void)store::info_json::set_resources(dir, before);
      proto::oneline::emit("DESCRIPTION_FAIL:" + id + ": " + verdict.words + kFullAdvice);
      return 1;
    }
    // No answer also brings the old text back, but the advice is to retry, since length was not
    // the trouble.
    if (verdict.kind == AdvertVerdict::Kind::Silent) {
      (void)store::info_json::set_resources(dir, before);
      proto::oneline::emit("DESCRIPTION_FAIL:" + id + ": " + verdict.words +
                           "; nothing was changed — set it again once the daemon answers");
      return 1;
    }
    // An unknown outcome keeps the write: this line is a notice, and the success line and exit 0
    // still follow.
    if (verdict.kind == AdvertVerdict::Kind::Unknown)
      proto::oneline::emit("DESCRIPTION_ADVERTISE_UNCONFIRMED:" + id + ": " + verdict.words +
                           " — it is set here, but the other nodes may not show it yet");
  }
  proto::oneline::emit(blurb ? "DESCRIPTION_SET:" + id + ": " + text
                             : "DESCRIPTION_CLEARED:" + id + " (node seed advertises, if any)");
  return 0;
}

}  // namespace qel::cli
