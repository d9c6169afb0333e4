// `qel endpoint fork`: fork an endpoint as a NEW identity, in its subnet or another.
#include <filesystem>
#include <utility>

#include "cli/commands/endpoint/cmd_endpoint_helpers.hpp"
#include "cli/commands/endpoint/defs_endpoint.hpp"
#include "cli/core/output.hpp"
#include "cli/route/driver.hpp"
#include "cli/route/roster_snap.hpp"
#include "net/fork/fork_admission.hpp"
#include "net/registry/registry.hpp"
#include "platform/clock.hpp"
#include "store/context/contextstore.hpp"
#include "store/db/registry.hpp"
#include "store/perch/perch.hpp"
#include "store/trust/home_subnet.hpp"
#include "store/trust/subnet.hpp"
#include "wire/mesh/refusal.hpp"

namespace qel::cli {

using argparse::Arg;

// Forks an endpoint either through the node that holds it or on this node. verb_run settles the
// fork's home subnet first, then asks the daemon route, and remote_outcome turns the answer into
// an exit code or a signal to carry on locally. The local path goes through admit_fork and, only
// after a successful fork, through delete_source. Each path prints one-line outcomes through say,
// and the first nonzero code ends the command.
const argparse::Form<EndpointFork>& verb_form(std::type_identity<EndpointFork>) {
  static const auto f = argparse::form<EndpointFork>(
      argparse::cmd("fork")
          .about("Fork an endpoint as a NEW identity, in this node's only subnet or the one `--subnet` names")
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
          Arg::opt("subnet", &EndpointFork::subnet)
              .help("The fork's anchor subnet — the target (must be a member; defaults to this node's only subnet)"),
          Arg::flag("delete_source", &EndpointFork::delete_source)
              .help("Delete the source endpoint (perch + tracked mind) after the copy"),
      });
  return f;
}

namespace {

void say(const std::string& text) { proto::oneline::emit(text); }

// The fork's home: the one asked for, else this node's only subnet; else the refusal
// line and exit code.
qel::Result<std::string, std::pair<std::string, int>> fork_home(const EndpointFork& a) {
  // A subnet given by the user is returned unchecked here; whether this node is a member comes out
  // later, as the NoSubnet outcome on the local path.
  if (a.subnet) return *a.subnet;
  const auto held = store::subnet::load_store().subnets;
  // The pick has three results: a subnet, success with nothing in it, or an error. An empty pick
  // means no subnet is held and gives code 1; an error means the choice is ambiguous and gives
  // code 2, with the picker's own text.
  auto pick = store::pick_candidate(held, std::nullopt);
  if (pick && *pick) return **pick;
  if (pick)
    return std::unexpected(std::pair{"NO_SUBNET:" + a.src + " -> " + a.new_id +
                                         ": this node belongs to no subnet, and a fork needs one for its home "
                                         "(nothing was forked)",
                                     1});
  return std::unexpected(std::pair{"MULTI_SUBNET_HOME:" + a.new_id + ": " + pick.error().text(), 2});
}

// Prints the outcome of the routed call and returns its exit code, or -1 when nothing was settled
// remotely and the caller must go on with the local fork. Real exit codes are 0 or 1 here, so the
// caller can test for zero or more.
int remote_outcome(const driver::ForkOutcome& o, const std::string& subnet, const EndpointFork& a) {
  using K = driver::ForkOutcome::Kind;
  const std::string node = node_named_here(o.node);
  switch (o.kind) {
    case K::SeveralNodes: say(o.text); return 1;
    case K::Forked:
      // Returning 0 ends verb_run at once, so the local delete step is not reached after a fork
      // made by the route.
      say("FORKED:" + a.src + " -> " + a.new_id + " on " + node +
          " (home=" + subnet + ", copied-then-independent)");
      return 0;
    case K::Other:
      // A refusal by the other node's rules is recognised only when the text equals the shared
      // refusal outcome and the detail names a surface. Anything else is printed raw: text `busy`
      // with detail `x` ends in `busy: x`, and with no detail just in `busy`.
      if (auto surface = wire::refusal::surface_of(o.detail); o.text == wire::refusal::outcome && !surface.empty()) {
        say("FORK_REFUSED:" + a.src + " on " + node + " — " + wire::refusal::by_rules_of(node, surface));
        return 1;
      }
      say("FORK_REFUSED:" + a.src + " on " + node + " — " + o.text +
          (o.detail.empty() ? std::string() : ": " + o.detail));
      return 1;
    // No answer is kept apart from a refusal because the result is unknown: the wording claims
    // neither success nor failure, yet the exit code is 1.
    case K::Unconfirmed:
      say("FORK_UNCONFIRMED:" + a.src + " on " + node +
          " — no answer. Either that node does not know this verb yet, or it did not admit this node for FORK. "
          "Nothing is confirmed forked.");
      return 1;
    case K::PeerSilent:
      say("FORK_PEER_SILENT:" + a.src + " on " + node +
          " — that node accepted the request and never answered within the reply budget; it may be wedged or "
          "overloaded. Nothing is confirmed forked.");
      return 1;
    case K::RemoteSource:
      say("REMOTE_FORK_NO_DELETE:" + a.src + " lives on " + node +
          " — a fork across nodes never deletes the source, so --delete-source cannot be honoured here. NOTHING was "
          "forked and NOTHING was deleted.");
      say("  re-run without --delete-source to fork it, or delete the source from the node that holds it");
      return 1;
    case K::Failed: say("FORK_FAIL:" + a.src + ": " + o.text); return 1;
    // Both kinds fall through to -1. For NotFound the local attempt then looks for the source
    // itself and reports NO_SOURCE if it is missing here too.
    case K::OnThisNode:
    case K::NotFound: break;
  }
  return -1;
}

// After a local fork: the source's tracked context, ready marker, registry row and
// perch go, in that order; the fork itself stays whatever fails.
int delete_source(const EndpointFork& a) {
  // Each failure message says the fork is complete, because this function runs only after
  // admit_fork has reported success.
  auto fail = [&](const std::string& e) {
    say("DELETE_SOURCE_FAIL:" + a.src + ": " + e + " (the fork is complete; re-run to delete)");
    return 1;
  };
  auto store = store::contextstore::open();
  if (!store) return fail(store.error().text);
  // Failing here returns before anything on disk under the perch is touched, so the source keeps
  // its marker, registry row and directory.
  if (auto r = store::contextstore::remove_agent_context(*store, a.src); !r) return fail(r.error().text);
  std::error_code ec;
  // The error_code overload does not throw, and a marker that does not exist is not an error. The
  // remove_all call below resets ec, so the check after it concerns the perch directory alone.
  std::filesystem::remove(store::perch::ready_marker_path(a.src), ec);
  (void)store::registry::remove(a.src, store::perch::vunery_dir());
  std::filesystem::remove_all(store::perch::endpoint_dir(a.src), ec);
  if (ec) return fail(ec.message());
  say("SOURCE_DELETED:" + a.src);
  return 0;
}

}  // namespace

int verb_run(const EndpointFork& given, const Invocation&) {
  // Works on a copy because the source name is rewritten to its local form, while the original is
  // still needed for the comparison below.
  EndpointFork a = given;
  a.src = target_here(given.src);
  // Settled before any routing, since both the routed call and the local fork need the subnet; a
  // failure here means no fork was attempted.
  auto home = fork_home(a);
  if (!home) {
    say(home.error().first);
    return home.error().second;
  }
  const std::string& subnet = *home;
  // A source addressed on this node is forked here, whatever other nodes hold.
  if (a.src == given.src) {
    // An unchanged name means the user did not address this node explicitly, so the route gets to
    // say where the source is. If `a@here` was reduced to `a`, the names differ and this whole
    // step is skipped.
    auto link = driver::system_link();
    auto routed = driver::daemon_call_fork(*link, a.src, a.new_id, subnet, a.delete_source);
    if (int code = remote_outcome(routed, subnet, a); code >= 0) return code;
  }

  using K = net::fork::ForkOutcome::Kind;
  // Reached when the source was addressed here or the route left the matter open. Every kind but
  // Forked returns from the switch, so the code after it can assume that the new endpoint exists.
  auto o = net::fork::admit_fork(a.src, a.new_id, subnet, platform::clock::now_ms(), net::fork::tracked_context());
  switch (o.kind) {
    case K::NoSource: say("NO_SOURCE:" + a.src + " — not on this node, and no node in view holds it"); return 1;
    case K::Taken: say("TAKEN:" + a.new_id + " — " + o.text); return 1;
    case K::NoSubnet:
      say("NO_SUBNET:" + subnet + " — this node is not a member; the fork's home must be held");
      return 1;
    case K::BadRequest:
      say("BAD_FORK:" + a.src + " -> " + a.new_id + ": " + o.text);
      // A bad new id returns 2, as an error in the arguments; other bad requests return 1.
      return o.bad_new_id ? 2 : 1;
    case K::Failed: say("FORK_FAIL:" + o.text); return 1;
    case K::Forked: break;
  }
  // Deletion comes last so that the source is not removed before its copy exists. A failed
  // deletion returns its own code ahead of the FORKED line.
  if (a.delete_source)
    if (int code = delete_source(a); code != 0) return code;
  say("FORKED:" + a.src + " -> " + a.new_id + " (home=" + subnet + ", copied-then-independent)");
  return 0;
}

}  // namespace qel::cli
