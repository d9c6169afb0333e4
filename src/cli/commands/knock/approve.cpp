// `qel knock approve <id>`: grant what a waiting knock asked for, or exactly the
// surfaces named.
#include <algorithm>

#include "cli/commands/endpoint/access/access_rules.hpp"
#include "cli/commands/endpoint/cmd_endpoint_helpers.hpp"
#include "cli/commands/knock/defs_knock.hpp"
#include "cli/commands/knock/knock_args.hpp"
#include "cli/commands/knock/knock_helpers.hpp"
#include "cli/core/output.hpp"
#include "cli/route/driver.hpp"
#include "platform/clock.hpp"
#include "proto/addr.hpp"
#include "store/access/access.hpp"
#include "store/knock/knock_grant.hpp"
#include "store/identity/node_key.hpp"
#include "store/access/surfaces.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<KnockApprove>& verb_form(std::type_identity<KnockApprove>) {
  static const auto f = argparse::form<KnockApprove>(
      argparse::cmd("approve").about("Approve a waiting knock"),
      {
          Arg::pos("id", 1, &KnockApprove::id).required().help(knock::id_help),
          Arg::opt("surfaces", &KnockApprove::surfaces)
              .value_name("S1,S2")
              .help("Grant exactly these surfaces (comma list). Omit with --approve-requested to grant what "
                    "was asked for. Case is ignored; an unrecognised name is refused and the known ones are "
                    "listed"),
          Arg::flag("approve_requested", &KnockApprove::approve_requested)
              .conflicts({"surfaces"})
              .help("Grant precisely what the knock requested"),
          Arg::flag("admit_node", &KnockApprove::admit_node)
              .help("Confirm a grant that admits the knocker's whole machine — needed when a requested surface "
                    "carries no proven sender"),
          Arg::opt("monic", &KnockApprove::monic)
              .value_name("MESSAGE")
              .help("Record a standing note about the knocker in your own mind, imparted when the approval "
                    "lands. A note you already hold about them wins — it is kept and named rather than replaced"),
      });
  return f;
}

namespace {

// The names as a --surfaces value; ALL for every surface.
std::string surfaces_flag(const std::vector<std::string>& names) {
  if (names.empty()) return "ALL";
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

// One rule of the grant, and the names it is reported under.
struct GrantRule {
  store::AccessRule rule;
  std::string display;
};

// MSG binds its sender, so it goes to the knocking endpoint (or, for the humans of a
// machine, to that machine); every other surface can only admit the whole machine.
std::vector<GrantRule> grant_rules(const store::Knock& k, const std::vector<std::string>& granted) {
  std::vector<std::string> binds, rest;
  for (const auto& s : granted) (store::access::surface_binds_sender(s) ? binds : rest).push_back(s);
  const auto origin = k.as_user ? store::RuleOrigin::User : store::RuleOrigin::Any;
  auto rule = [&](store::Subject subject, std::vector<std::string> surfaces) {
    return store::AccessRule{std::move(subject), std::move(surfaces), origin, store::RuleProvenance::KnockApprove,
                             store::RuleDecision::Allow};
  };
  std::vector<GrantRule> out;
  if (!binds.empty()) {
    store::Subject who = k.as_user ? store::Subject{store::Subject::Node{k.knocker_node}}
                                   : store::Subject{store::Subject::SenderEndpoint{k.knocker}};
    out.push_back({rule(std::move(who), binds), surfaces_text(binds)});
  }
  if (granted.empty() || !rest.empty())
    out.push_back({rule(store::Subject::Node{k.knocker_node}, rest), surfaces_text(rest)});
  return out;
}

// The names to grant, or the refusal already printed.
qel::Result<std::vector<std::string>, int> granted_names(const KnockApprove& a, const store::Knock& k) {
  if (!a.surfaces) return k.surfaces;
  auto parsed = knock::parse_surfaces(a.surfaces);
  if (!parsed) return std::unexpected(knock::refuse(parsed.error()));
  if (k.surfaces.empty()) return std::move(*parsed);
  auto not_asked = [&](std::string_view name) {
    return "KNOCK_NOT_REQUESTED: " + std::string(name) +
           " was not asked for. An approval may narrow what was requested, never widen it";
  };
  if (parsed->empty()) return std::unexpected(knock::refuse(not_asked("ALL")));
  for (const auto& g : *parsed) {
    const bool asked = std::any_of(k.surfaces.begin(), k.surfaces.end(),
                                   [&](const std::string& s) { return store::access::surface_name_eq(s, g); });
    if (!asked) return std::unexpected(knock::refuse(not_asked(g)));
  }
  return std::move(*parsed);
}

void note_monic(const KnockApprove& a, const store::Knock& k, bool granted) {
  if (!a.monic) return;
  if (!granted) {
    print_shown_line("nothing was granted, so no note was recorded about " + k.knocker + ".");
    return;
  }
  std::optional<std::string> mind;
  if (k.tier == store::KnockTier::Endpoint) {
    mind = k.target;
  } else if (auto me = knock::resolve_knocker(std::nullopt); me && *me) {
    mind = **me;
  }
  if (k.as_user) {
    proto::oneline::emit("MONIC_NOT_AN_ENDPOINT: this came from a human at " + k.knocker +
                         ", which holds no endpoint id to classify — the grant stands, the note was not recorded");
    return;
  }
  if (!mind) {
    proto::oneline::emit(
        "MONIC_NO_MIND: this node-tier knock was answered from a bare terminal, which holds no mind for the note — "
        "the grant stands");
    return;
  }
  knock::impart_monic(*mind, k.knocker, *a.monic);
}

// The reverse the knocker armed on this machine with --send-receive; true once it is
// written and spent.
bool open_local_reverse(const store::Knock& k) {
  auto s = store::knock::load_store();
  if (!s) return false;
  const auto* armed = s->armed_pre_auth(k.id);
  if (!armed) return false;
  const store::MutualPreAuth pre = *armed;
  store::AccessRule reverse{store::Subject::SenderEndpoint{k.target}, pre.surfaces, store::RuleOrigin::Any,
                            store::RuleProvenance::KnockApprove, store::RuleDecision::Allow};
  auto wrote = store::access::modify([&](store::AccessStore& acc) -> qel::Result<bool, std::string> {
    if (auto declined = store::knock::write_grant(acc, pre.owner, reverse, true, false))
      return std::unexpected(*declined);
    return true;
  });
  if (!wrote) return false;
  auto spent = store::knock::modify([&](store::KnockStore& st) -> qel::Result<bool, std::string> {
    auto* p = st.armed_pre_auth(k.id);
    if (!p) return false;
    p->consumed = true;
    return true;
  });
  return spent.has_value();
}

// The knock came from another machine: its answer travels back as a receipt, and the
// knocker is told there.
bool knocked_from_afar(const store::Knock& k) {
  if (k.knocker_node.empty()) return false;
  return k.knocker_node != store::identity::own_node_hex().value_or("");
}

// The knocker as the reach lines name it: an endpoint by its id, the humans of a
// machine by that machine's label and short key.
std::string knocker_display(const store::Knock& k) {
  if (!k.as_user) return k.knocker;
  return knocked_from_afar(k) ? knock::node_display(k.knocker_node) : self_node_display();
}

// Sends the answer back to the knocker's machine; true when that machine opened the
// reverse the knocker armed there.
bool send_receipt(const store::Knock& k, bool granted) {
  auto link = driver::system_link();
  auto r = driver::daemon_call_knock_answer(*link, k.knocker_node, k.id, k.target, granted);
  using K = driver::AnswerOutcome::Kind;
  std::string reason;
  switch (r.kind) {
    case K::Applied: return granted;
    case K::Ignored: return false;
    case K::Unconfirmed: reason = knock::node_display(k.knocker_node) + " gave no answer, so nothing is known"; break;
    case K::PeerSilent:
      reason = knock::node_display(k.knocker_node) +
               " took the receipt and answered nothing within the reply budget, so nothing is known \u2014 that node "
               "may be wedged or overloaded";
      break;
    case K::Failed: reason = r.text; break;
  }
  proto::oneline::emit("ANSWER_RECEIPT_UNDELIVERED: your answer STANDS and is written \u2014 only the receipt to " +
                       knocker_display(k) + "'s machine did not arrive (" + reason +
                       "). If they knocked with --send-receive, their side stays unopened until they knock again");
  return false;
}

// Which way reach runs once the grant is written, said once and only after the reverse
// has been opened here or by the knocker's machine, or has not.
void print_reach(const store::Knock& k, bool opened_here, bool opened_there) {
  const std::string who = knocker_display(k);
  if (opened_here) {
    print_shown_line("reach is now TWO-way \u2014 they pre-authorized the reverse when they knocked, so " + k.target +
                     " may reach " + who + " as well.");
    return;
  }
  if (opened_there) {
    print_shown_line("reach is TWO-way \u2014 " + who +
                     " had pre-authorized the reverse when they knocked, and their node has now opened it.");
    return;
  }
  print_shown_line("reach is now ONE-directional: " + who + " can reach " + k.target + ", not the other way.");
  // The humans of a machine hold no endpoint that could be knocked on.
  if (k.as_user) return;
  const std::string them = knocked_from_afar(k) ? k.knocker + "@" + k.knocker_node.substr(0, 12) : k.knocker;
  // The knock back speaks for the endpoint that was knocked on, wherever the approval is typed.
  const auto addr = proto::addr::parse_address(k.target);
  const std::string self = addr ? addr->endpoint : k.target;
  print_shown_line("  to open the reverse: qel knock send " + them + " --for " + self + " --surfaces " +
                   surfaces_flag(k.surfaces) + " --send-only");
}

}  // namespace

int verb_run(const KnockApprove& a, const Invocation&) {
  if (!a.surfaces && !a.approve_requested)
    return knock::refuse(
        "KNOCK_NAME_THE_GRANT: say what you are granting — --approve-requested to grant what was asked, or "
        "--surfaces <S1,S2> to grant less");
  auto s = knock::load_knocks_or_refuse();
  if (!s) return s.error();
  const std::uint64_t now = platform::clock::now_ms();
  const store::Knock* found = s->find_pending_inbound(a.id, now);
  if (!found)
    return knock::refuse("KNOCK_NOT_ANSWERABLE: " + a.id +
                  " is not a pending, unexpired knock (an expired knock cannot be approved even if a listing still "
                  "showed it)");
  const store::Knock k = *found;
  auto names = granted_names(a, k);
  if (!names) return names.error();
  const auto rules = grant_rules(k, *names);
  const bool bare = is_engine_room_caller();

  // The rules are written under the access store's lock, on the copy read there.
  std::vector<std::string> granted, pending;
  std::string why;
  std::string who = "the engine room";
  auto wrote = store::access::modify([&](store::AccessStore& acc) -> qel::Result<bool, std::string> {
    if (std::holds_alternative<knock::AdmitNode>(knock::approval_needs(acc, k, *names, bare, a.admit_node)))
      who = "an approval carrying --admit-node";
    for (const auto& g : rules) {
      if (auto declined = store::knock::write_grant(acc, k.target, g.rule, bare, a.admit_node)) {
        pending.push_back(g.display);
        why = *declined;
      } else {
        granted.push_back(g.display);
      }
    }
    return !granted.empty();
  });
  if (!wrote) {
    using E = store::access::UpdateError::Kind;
    if (wrote.error().kind == E::Unreadable) {
      proto::oneline::emit("ACCESS_DEGRADED: " + wrote.error().text);
      return knock::refuse("KNOCK_STILL_PENDING: nothing was granted and " + k.id + " is untouched");
    }
    proto::oneline::emit("ACCESS_FAIL: " + wrote.error().text);
    return knock::refuse("KNOCK_STILL_PENDING: " + k.id + " is untouched");
  }
  const bool any = !granted.empty();
  const auto outcome = store::knock::ApprovalOutcome::from_lists(granted, pending, who).render();
  if (any) {
    auto saved = store::knock::modify([&](store::KnockStore& st) -> qel::Result<bool, std::string> {
      auto* row = st.find_pending_inbound(k.id, now);
      if (!row) return false;
      row->state = store::KnockState::Approved;
      row->answered = k.mutual ? store::Directionality::Mutual : store::Directionality::OneWay;
      return true;
    });
    if (!saved) return knock::refuse("KNOCK_FAIL: " + saved.error());
  }
  print_shown_line(outcome);
  if (!why.empty()) print_shown_line("  why: " + why);
  note_monic(a, k, any);
  const bool afar = knocked_from_afar(k);
  if (!any) {
    // The knocker's machine still learns that nothing was granted, and disarms its side.
    if (afar) (void)send_receipt(k, false);
    return 1;
  }
  const bool opened_here = open_local_reverse(k);
  const bool opened_there = afar && send_receipt(k, true);
  print_reach(k, opened_here, opened_there);
  // A knocker on another machine is told there, when the receipt arrives; only a
  // knocker on this machine is told here.
  if (!afar) knock::send_knock_notice(k.knocker, k.target, k.target + " approved your knock: " + outcome);
  (void)store::knock::modify([&](store::KnockStore& st) -> qel::Result<bool, std::string> {
    return st.set_receipt(k.id, platform::clock::now_ms());
  });
  return 0;
}

}  // namespace qel::cli
