// `qel knock list`: the knocks waiting for you.
#include "cli/commands/endpoint/access/access_rules.hpp"
#include "cli/commands/endpoint/cmd_endpoint_helpers.hpp"
#include "cli/commands/knock/defs_knock.hpp"
#include "cli/commands/knock/knock_helpers.hpp"
#include "cli/core/output.hpp"
#include "platform/clock.hpp"
#include "proto/json.hpp"
#include "proto/json_build.hpp"
#include "store/access/access.hpp"

namespace qel::cli {

using argparse::Arg;

// Turns one endpoint's pending knocks into a listing that tells its reader how to answer each one.
// The inbox is the one named by --for, otherwise the calling session's own endpoint as
// resolve_knocker finds it. Knocks are loaded first, and a load failure ends the command before
// any row is printed. JSON output stops there with the stored fields; the text view also loads the
// access store, because the approve command it suggests depends on the rules already in place.
const argparse::Form<KnockList>& verb_form(std::type_identity<KnockList>) {
  // Its own --json, with no help text, stands in for the global one.
  static const auto f =
      argparse::form<KnockList>(argparse::cmd("list").about("Show the knocks waiting for you"),
                                {
                                    Arg::opt("for", &KnockList::for_)
                                        .value_name("ENDPOINT")
                                        .help("Show another local endpoint's inbox (yours by default)"),
                                    Arg::flag("json", &KnockList::json),
                                });
  return f;
}

namespace {

namespace pj = proto::json;

// Values go out as stored: the knocker stays a raw key or name instead of passing through
// knocker_shown, and expires_ms is the absolute deadline, not the time left. An empty surfaces
// array means every surface.
std::string json_rows(const std::vector<const store::Knock*>& entries) {
  pj::JsonValue rows = pj::make_array();
  for (const auto* k : entries) {
    pj::JsonValue row = pj::make_object();
    pj::set(row, "id", pj::make_string(k->id));
    pj::set(row, "knocker", pj::make_string(k->knocker));
    pj::set(row, "node", pj::make_string(k->knocker_node));
    pj::JsonValue surfaces = pj::make_array();
    for (const auto& s : k->surfaces) pj::push(surfaces, pj::make_string(s));
    pj::set(row, "surfaces", std::move(surfaces));
    pj::set(row, "send_receive", pj::make_bool(k->mutual));
    pj::set(row, "expires_ms", pj::make_number(k->expires_ms));
    pj::push(rows, std::move(row));
  }
  return json_text(rows);
}

// The first three needs each return their own text, so the last return is what Unknown gets. A new
// alternative in ApprovalNeed needs its own branch here, or it would be reported as an unreadable
// access store.
std::string guidance(const knock::ApprovalNeed& need, const store::Knock& k) {
  const std::string id = shown_text(k.id);
  if (std::holds_alternative<knock::NothingMore>(need))
    return "      approve: qel knock approve " + id + " --approve-requested\n";
  if (const auto* a = std::get_if<knock::AdmitNode>(&need))
    return "      approve: qel knock approve " + id + " --approve-requested --admit-node\n" +
           "               --admit-node is required here: these surfaces carry no proven sender, so the grant "
           "admits EVERY endpoint on " +
           knock::node_display(a->node) + "\n";
  if (std::holds_alternative<knock::EngineRoomOnly>(need))
    return "      only the engine room can approve this — the node policy forbids this endpoint widening to a whole "
           "machine\n";
  return "      cannot say what approving this needs: the access store is unreadable (`qel endpoint access list` "
         "will say why)\n";
}

// Forking an endpoint is no use to a knocker who cannot resolve it.
std::string fork_note(const store::AccessStore& access, const store::Knock& k) {
  // A trial rule, never stored: it is the grant that approving the knock as asked would add, so
  // fork_lacks_discover can judge the outcome beforehand.
  const store::AccessRule grant{store::Subject::Node{k.knocker_node}, k.surfaces, store::RuleOrigin::Any,
                                store::RuleProvenance::KnockApprove, store::RuleDecision::Allow};
  if (!fork_lacks_discover(access, k.target, grant)) return {};
  std::string pair;
  // Each surface brings its own trailing comma and DISCOVER is appended below, so a knock for FORK
  // alone suggests --surfaces FORK,DISCOVER.
  for (const auto& s : k.surfaces) pair += s + ",";
  return "      NOTE: " + shown_text(k.knocker) + " asks to FORK " + shown_text(k.target) +
         " but would still be unable to RESOLVE it — forking takes the pair.\n" +
         "      approve the pair instead: qel knock approve " + shown_text(k.id) + " --surfaces " + shown_text(pair) +
         "DISCOVER\n";
}

}  // namespace

int verb_run(const KnockList& a, const Invocation& inv) {
  std::string name;
  if (a.for_) {
    name = *a.for_;
  } else {
    auto me = knock::resolve_knocker(std::nullopt);
    if (!me) {
      return knock::refuse(me.error());
    }
    // A person at a bare terminal resolves successfully but to no endpoint, so there is no default
    // inbox to fall back on.
    if (!*me) {
      return knock::refuse("KNOCK_WHICH_INBOX: name whose inbox to read — `qel knock list --for <endpoint>`");
    }
    name = **me;
  }
  auto s = knock::load_knocks_or_refuse();
  if (!s) return s.error();
  const std::uint64_t now = platform::clock::now_ms();
  const auto entries = s->inbox(name, now);
  // Tested before the empty case, so a script reading an empty inbox still gets an array and not
  // the sentence.
  if (a.json || inv.json) {
    print_stdout(json_rows(entries) + "\n");
    return 0;
  }
  if (entries.empty()) {
    print_stdout("nothing waiting for " + shown_text(name) + ".\n");
    return 0;
  }
  const auto access = store::access::load_store_or_empty();
  const bool bare = is_engine_room_caller();
  std::string out = "waiting for " + shown_text(name) + ":\n";
  for (const auto* k : entries) {
    // The times are unsigned, so a deadline already reached is clamped to 0 instead of wrapping to
    // a huge number. The hours are rounded down: 5,400,000 ms left shows as 1h, and anything under
    // an hour as 0h.
    const std::uint64_t left = k->expires_ms > now ? k->expires_ms - now : 0;
    out += "  " + shown_text(k->id) + "  " + knock::knocker_shown(k->knocker) + " wants " + shown_text(surfaces_text(k->surfaces)) +
           "  (expires in " +
           std::to_string(left / 3'600'000) + "h" + (k->mutual ? ", offers send-receive" : "") + ")\n";
    // Asked with no surface override and without admit_node, so the answer describes the plain
    // approval and AdmitNode comes back when the extra flag would be needed.
    out += guidance(knock::approval_needs(access, *k, std::nullopt, bare, false), *k);
    if (!access.husk) out += fork_note(access, *k);
  }
  print_stdout(out);
  return 0;
}

}  // namespace qel::cli
