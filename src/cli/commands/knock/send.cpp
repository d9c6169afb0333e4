// `qel knock send <target>`: ask an endpoint to let you reach it.
#include "cli/commands/endpoint/cmd_endpoint_helpers.hpp"
#include "cli/commands/knock/defs_knock.hpp"
#include "cli/commands/knock/knock_args.hpp"
#include "cli/commands/knock/knock_helpers.hpp"
#include "cli/core/output.hpp"
#include "cli/route/driver.hpp"
#include "platform/clock.hpp"
#include "proto/addr.hpp"
#include "store/identity/node_key.hpp"

namespace qel::cli {

using argparse::Arg;

// Sends a knock to an endpoint and keeps a local record only when the knock has somewhere to wait.
// The checks that need no network come first: direction, knocker, node key, surfaces and the
// hourly limit. The daemon call then decides the path: a remote node that accepted leads to
// record_outbound, a target on this machine to record_locally, and the remaining outcomes print a
// reason and return 1. Both paths write through record, which reloads the store under its lock.
const argparse::Form<KnockSend>& verb_form(std::type_identity<KnockSend>) {
  static const auto f = argparse::form<KnockSend>(
      argparse::cmd("send").about("Ask `target` to let you reach it"),
      knock::options_with<KnockSend>(Arg::pos("target", 1, &KnockSend::target).required().help("The endpoint to ask")));
  return f;
}

namespace {

constexpr std::string_view humans = "the humans on this machine (not its agents)";

// For a person the knocker is this machine's node key, so the extra line spells out whom that key
// speaks for.
void print_who(const store::Knock& k) {
  print_stdout("  asking for: " + surfaces_text(k.surfaces) + "\n");
  print_stdout("  as: " + knock::knocker_shown(k.knocker) + "\n");
  if (k.as_user) print_stdout("      = " + std::string(humans) + "\n");
}

// Writes the knock (and its pre-authorisation) on a fresh copy of the store under
// its lock, so knocks that arrived while this one was on its way are kept. Whether an
// earlier pending knock of the pair was replaced, or the save's error.
qel::Result<bool, std::string> record(store::Knock k, const std::string& answerer_node) {
  // Inboxes and answers name the endpoint itself, so the row and the reverse are keyed
  // by that id rather than by the address as typed.
  if (auto addr = proto::addr::parse_address(k.target)) k.target = addr->endpoint;
  // Carried out of the callback by reference, since the callback's own bool is true on every call
  // and says nothing about replacement.
  bool replaced = false;
  auto saved = store::knock::modify([&](store::KnockStore& st) -> qel::Result<bool, std::string> {
    // Expiry and arrival are judged at the knock's creation time, the same instant the limit was
    // checked against, even if the call to the daemon took a while.
    st.expire_due(k.created_ms);
    (void)st.note_arrival(k.knocker_node, k.created_ms, store::arrival_limit);
    // An empty answerer_node means the target lives on this machine and the knock is stored as it
    // is; otherwise the stored row is tied to the node that took it.
    replaced = st.upsert_knock(answerer_node.empty() ? k : store::Knock::for_node(k, answerer_node));
    // Pushed in the same modification as the knock and under the same id, so the offer to open
    // this side is tied to the one knock it was made with.
    if (k.mutual)
      st.pre_auths.push_back({store::PreAuthKind::Knock, k.id, store::PreAuthSide::OpensOwnSide, k.knocker, k.target,
                              k.surfaces, answerer_node, false});
    return true;
  });
  if (!saved) return std::unexpected(saved.error());
  return replaced;
}

// The knock is the inbox entry of an endpoint on this machine.
int record_locally(const store::Knock& k) {
  // Here the local store is the knock's only home, so a failed save is a refusal, unlike the
  // outbound case where the far end already holds it.
  auto replaced = record(k, "");
  if (!replaced) return knock::refuse("KNOCK_FAIL: " + replaced.error());
  print_stdout(*replaced ? "updated your pending knock to " + k.target + " (one knock stands per pair)\n"
                         : "knocked on " + k.target + "\n");
  print_who(k);
  print_stdout("  expires in 24 hours if unanswered\n");
  if (k.mutual) print_stdout("  --send-receive: if they approve, your side opens to them too\n");
  print_stdout(knock::waiting_where_line(knock::WaitsLocal{}, k.target) + "\n");
  return 0;
}

void record_outbound(const store::Knock& k, const std::string& node) {
  print_stdout("knocked on " + k.target + " at " + knock::node_display(node) + "\n");
  print_who(k);
  // The knock stands at the far end whether or not this copy is kept.
  (void)record(k, node);
  if (k.mutual)
    print_stdout(
        "  --send-receive: if they approve, your side opens to them too — their node sends the answer back and your "
        "daemon writes it. If their machine never answers, nothing opens and nothing closes\n");
  print_stdout(knock::waiting_where_line(knock::WaitsRemote{node}, k.target) + "\n");
}

}  // namespace

// Exit status is 0 only once the knock is recorded on this machine or accepted by the remote node.
int verb_run(const KnockSend& a, const Invocation&) {
  if (auto refused = knock::directionality_refusal("send", a.send_only, a.send_receive))
    return knock::refuse(*refused);
  auto knocker = knock::resolve_knocker(a.for_endpoint);
  if (!knocker) return knock::refuse(knocker.error());
  // The knock names this machine, so a home that never ran a daemon gets its key here.
  auto key = store::identity::load_or_mint_node_key();
  if (!key) return knock::refuse("KNOCK_FAILED: this machine's node key: " + store::identity::fmt_node_key_error(key.error()));
  const std::string node = store::identity::to_hex(key->public_key());
  // A person without an endpoint knocks under the machine's node key, and as_user keeps that apart
  // from an endpoint's knock.
  const bool as_user = !knocker->has_value();
  const std::string who = as_user ? node : **knocker;

  // Leaving out --surfaces asks for MSG alone. An empty list cannot stand for the default, because
  // parse_surfaces returns one for "all", meaning every surface.
  std::vector<std::string> surfaces{"MSG"};
  if (a.surfaces) {
    auto parsed = knock::parse_surfaces(a.surfaces);
    if (!parsed) return knock::refuse(parsed.error());
    surfaces = std::move(*parsed);
  }

  auto s = knock::load_knocks_or_refuse();
  if (!s) return s.error();
  const std::uint64_t now = platform::clock::now_ms();
  // Due knocks are expired and the arrival counted on a loaded copy that is not saved here; it
  // only settles whether to send. record repeats both steps on the store it writes.
  s->expire_due(now);
  // The count is keyed by this machine's node, so its endpoints and its users draw on one shared
  // allowance.
  if (!s->note_arrival(node, now, store::arrival_limit))
    return knock::refuse("KNOCK_RATE_LIMITED: too many knocks from this machine in the last hour (limit " +
                  std::to_string(store::arrival_limit) + "). Nothing was sent; try again later");

  // The id is made before the call so that the far end, the local row and any pre-authorisation
  // carry the same one.
  auto k = store::Knock::create(knock::new_knock_id(), who, node, a.target, store::KnockTier::Endpoint, surfaces,
                                a.send_receive, as_user, now);

  auto link = driver::system_link();
  auto out = driver::daemon_call_knock(*link, a.target, k.id, k.knocker, k.surfaces, k.mutual, k.as_user);
  using K = driver::KnockOutcome::Kind;
  // Nothing has been written locally up to this point, so the refusals below leave no pending
  // knock behind.
  switch (out.kind) {
    case K::Replied: {
      const std::string at = knock::node_display(out.node);
      switch (out.code) {
        case 0: record_outbound(k, out.node); return 0;
        case 1:
          return knock::refuse(
              "KNOCK_RATE_LIMITED: " + at +
              " is refusing knocks from this machine right now — nothing was recorded there. Try again later");
        case 2:
          return knock::refuse("KNOCK_REMOTE_DEGRADED: " + at +
                        "'s knock inbox could not be read or written — nothing was recorded there");
        case 4:
          return knock::refuse("KNOCK_PEER_SILENT: " + at +
                        " accepted the knock and then answered nothing within the reply budget — it may be wedged or "
                        "overloaded rather than old or refusing. Nothing is confirmed recorded");
        // Takes any code without a case of its own, 3 included, and therefore claims neither
        // success nor that nothing was recorded.
        default:
          return knock::refuse("KNOCK_UNCONFIRMED: " + at +
                        " gave no answer — it may be running a version that does not understand knocks, or it "
                        "refused. Nothing is confirmed recorded");
      }
    }
    case K::SeveralNodes: return knock::refuse("KNOCK_AMBIGUOUS: " + out.text);
    case K::Excluded:
      return knock::refuse("KNOCK_EXCLUDED:" + a.target + " — this node holds evidence of " + a.target +
                    ", but your own visibility settings exclude it here; nothing is missing at the far end, and "
                    "nothing was recorded");
    case K::Failed: return knock::refuse("KNOCK_FAILED: " + out.text);
    case K::OnThisNode: return record_locally(k);
    case K::NotFound:
      // The lookup found nothing, but an endpoint with a perch on this machine still has an inbox
      // here, so the knock is recorded directly.
      if (knock::target_is_local_endpoint(a.target)) return record_locally(k);
      proto::oneline::emit_lines(knock::waiting_where_line(knock::WaitsNowhere{}, a.target));
      return 1;
  }
  return 1;
}

}  // namespace qel::cli
