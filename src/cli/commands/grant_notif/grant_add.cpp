// `qel grant add <capability> <agent>`: record a grant.
#include "cli/core/commands.hpp"
#include "cli/core/output.hpp"
#include "client/shell/shell_consent.hpp"
#include "proto/oneline.hpp"
#include "store/trust/grants.hpp"
#include "store/identity/node_key.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"

namespace qel::cli {

using argparse::Arg;

namespace {
// Stores one grant row for this node, after a chain of refusals that each print one line and
// return 1 before the store is touched. The capability is judged first, from its text alone; then
// this node's key and the agent's endpoint are looked up. Only when all of these pass is the store
// loaded, given the row and saved.
constexpr std::string_view kShellActPrefix = "shell-act:";
}  // namespace

const argparse::Form<GrantAdd>& verb_form(std::type_identity<GrantAdd>) {
  static const auto f = argparse::form<GrantAdd>(
      argparse::cmd("add").about(
          "Record a grant: `agent` may exercise `capability` on this node. Refuses the reserved deferred "
          "capability ids (remote-exec, instantiate-anywhere) — their gate refuses unconditionally, so a row "
          "would only be a footgun-in-waiting"),
      {
          Arg::pos("capability", 1, &GrantAdd::capability)
              .required()
              .help("The gated capability id (e.g. spawn-shell, owner-shutdown)"),
          Arg::pos("agent", 2, &GrantAdd::agent).required().help("The subject agent (endpoint id)"),
          Arg::opt("qualifier", &GrantAdd::qualifier)
              .help("Narrower target within the node (e.g. the shell-adapter name for spawn-shell). Omitted = "
                    "the node-wide row; the two never match each other"),
      });
  return f;
}

int verb_run(const GrantAdd& g, const Invocation&) {
  // Tested ahead of the known list, which holds neither id: in the other order both would be
  // reported as unknown capabilities instead of reserved ones.
  if (g.capability == "remote-exec" || g.capability == "instantiate-anywhere") {
    proto::oneline::emit("GRANT_RESERVED: " + g.capability +
                   " is a deferred capability \u2014 its gate refuses unconditionally, so a grant row cannot take "
                   "effect (nothing stored)");
    return 1;
  }
  // A row no gate ever asks about would stand for nothing.
  const bool known = g.capability == "spawn-shell" || g.capability == client::consent::kOwnerShutdown ||
                     (g.capability.starts_with(kShellActPrefix) && g.capability.size() > kShellActPrefix.size());
  // The bare prefix does not count, since an operation must follow it: "shell-act:" is refused
  // while "shell-act:open" passes. Whether some adapter declares that operation is not checked
  // here.
  if (!known) {
    proto::oneline::emit("GRANT_UNKNOWN_CAPABILITY: " + g.capability +
                   " is not a capability any gate asks about (nothing stored). Known capabilities: spawn-shell, "
                   "owner-shutdown, shell-act:<operation> (an operation a shell adapter declares)");
    return 1;
  }
  // The node key is part of the row, so without an identity there is nothing to tie the grant to.
  auto node = store::identity::own_node_hex();
  if (!node) {
    proto::oneline::emit("GRANT_NO_IDENTITY: this node has no identity yet (run a pairing or any daemon-starting command first)");
    return 1;
  }
  // A grant for a name with no endpoint here would pass to whatever endpoint is made
  // under that name later.
  using Found = store::info_json::ValueRead::Kind;
  // Only Absent refuses. Any other kind of read lets the grant through, so the test asks whether
  // the endpoint has a record and not what the record says.
  if (store::info_json::read_value(store::perch::endpoint_dir(g.agent)).kind == Found::Absent) {
    proto::oneline::emit("NO_SUCH_ENDPOINT:" + g.agent + ": a grant names an endpoint on this machine \u2014 mint it with "
                   "`qel endpoint create " + g.agent + "`, or check the spelling with `qel endpoint list` (nothing "
                   "stored)");
    return 1;
  }
  // The row is added to a loaded copy, and nothing is kept until save_store succeeds; a failed
  // save therefore ends in GRANT_FAIL and exit 1.
  auto grants = store::grants::load_store();
  grants.add(g.capability, g.agent, *node, g.qualifier);
  if (auto s = store::grants::save_store(grants); !s) {
    proto::oneline::emit("GRANT_FAIL: " + s.error().text);
    return 1;
  }
  // A missing qualifier is printed as "*", so spawn-shell for agent a1 gives
  // GRANT_ADD:spawn-shell:a1:*. The star belongs to the output only; the row itself is given the
  // empty optional.
  proto::oneline::emit("GRANT_ADD:" + g.capability + ":" + g.agent + ":" + g.qualifier.value_or("*"));
  return 0;
}

}  // namespace qel::cli
