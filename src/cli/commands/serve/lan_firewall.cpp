// `qel serve lan-firewall`: the hidden, privileged admission helper of the LAN listener.
#include "cli/commands/serve/lan_firewall.hpp"

#include <filesystem>

#include "cli/commands/serve/defs_serve.hpp"
#include "cli/commands/subnet/elevation.hpp"
#include "cli/core/output.hpp"
#include "client/firewall/bootstrap.hpp"
#include "client/firewall/nft.hpp"
#include "client/pipe_names.hpp"
#include "client/serve_host.hpp"
#include "platform/fs/flock.hpp"

namespace qel::cli {

using argparse::Arg;

namespace lanfw {

namespace bf = client::firewall::bootstrap;
namespace res = wire::serve::res;

namespace {

// One machine-wide lock: the firewall is the host's, not a state home's.
constexpr const char* kHostLock = "/run/lock/qel-core-bootstrap-firewall-v1.lock";

void reconciled(const std::string& binder, std::uint16_t port) {
  print_stdout("LAN_FIREWALL_RECONCILED: observed bootstrap-owned TCP admission for " + binder + " port " +
               std::to_string(port) + "; end-to-end reachability has not been tested\n");
}
void clean() { print_stdout("LAN_FIREWALL_CLEAN: no bootstrap-owned firewall resource remains\n"); }
// For cases where admission may be missing; cleanup_unverified is for those where a rule may be
// left behind, and so adds the manual cleanup command.
void unverified(const std::string& reason) {
  proto::oneline::emit("LAN_FIREWALL_UNVERIFIED: " + reason +
               "; this does not prove the listener unreachable. Rerun `qel serve lan --bootstrap` to retry admission.");
}
void cleanup_unverified(const std::string& reason) {
  proto::oneline::emit("LAN_FIREWALL_CLEANUP_UNVERIFIED: " + reason +
               "; bootstrap-owned TCP admission may remain. Cleanup (elevated): " + bf::manual_cleanup_command());
}

// Asks the daemon afresh on each call, so that two calls around a firewall change can show whether
// the listener moved in between.
qel::Result<wire::serve::ServeResult, std::string> lan_status(std::string_view pipe) {
  auto r = client::servehost::serve_request(pipe, wire::serve::ServeRequest{wire::serve::req::LanStatus{}});
  if (!r) return std::unexpected(r.error().text);
  return std::move(*r);
}

}  // namespace

// Checks before it changes: matching admission is reported and nothing else happens. Otherwise
// only a bootstrap goes on to a repair, while a plain status query just reports the reason, so
// asking for the state never prompts for elevation.
void reconcile_lan_admission(const std::optional<std::string>& binder, std::uint16_t port, bool bootstrap) {
  if (!binder) return unverified("broker did not report its actual binder executable");
  std::string reason;
  auto seen = bf::verify(*binder, port);
  if (seen && *seen) return reconciled(*binder, port);
  // verify has three outcomes: true returned above, false means it looked and found no match, and
  // an error means it could not tell.
  reason = seen ? "owned admission is absent or does not match the listener" : seen.error();
  if (bootstrap) {
    // Already elevated, the helper runs in this process and prints its own verdict, hence the
    // return without a second one.
    if (client::firewall::is_elevated()) {
      (void)firewall_helper(client::seed_socket_name());
      return;
    }
    request_firewall_helper();
  }
  unverified(reason);
}

// Same pattern as the reconcile step, but without a binder or port, since the listener is gone and
// any owned resource counts as left over.
void cleanup_lan_admission() {
  auto seen = bf::is_clean();
  if (seen && *seen) return clean();
  const std::string reason = seen ? "owned firewall resources remain" : seen.error();
  if (client::firewall::is_elevated()) {
    (void)firewall_helper(client::seed_socket_name());
    return;
  }
  // The relaunched helper reports for itself, so this process still states what it last observed.
  request_firewall_helper();
  cleanup_unverified(reason);
}

// The opt-out is checked before elevation is requested, so a user who disabled firewall changes
// sees no prompt.
void request_firewall_helper() {
  if (auto why = client::firewall::opt_out_reason()) {
    proto::oneline::emit("LAN_FIREWALL_MUTATION_DISABLED: " + *why);
    return;
  }
  if (relaunch_elevated({"serve", "lan-firewall", "--broker", client::seed_socket_name()}))
    proto::oneline::emit("LAN_FIREWALL_REPAIR_REQUESTED: the elevated helper reports its observed result; launching it is not "
                         "proof of admission or cleanup");
  else
    proto::oneline::emit("LAN_FIREWALL_ELEVATION_UNAVAILABLE: elevation was denied, cancelled, or unavailable");
}

// Takes no binder or port from its caller, only the pipe to ask on, and acts on the state the
// daemon reports now. A running listener gets its admission reconciled, a stopped one gets it
// removed, and either result counts only if a second status query agrees.
bool firewall_helper(std::string_view seed_pipe) {
  if (!client::firewall::is_elevated()) {
    unverified("the firewall helper requires elevation");
    return true;
  }
  if (auto why = client::firewall::opt_out_reason()) {
    unverified(*why);
    return true;
  }
  // Held until this function returns, so the first query, the change and the second query form one
  // unit among helpers. A busy lock is not waited for: the second helper reports and fails.
  auto lock = platform::FileLock::try_acquire(kHostLock, platform::FileLock::Mode::Exclusive);
  if (!lock) {
    cleanup_unverified("cannot serialize firewall repair: " +
                       (lock.error().kind == platform::IoKind::WouldBlock
                            ? std::string("another firewall helper is active or the host lock is unavailable")
                            : lock.error().text));
    return true;
  }
  auto before = lan_status(seed_pipe);
  if (!before) {
    cleanup_unverified("cannot observe broker state: " + before.error());
    return true;
  }
  // up points into before, which must stay alive and unchanged until the comparison below is done.
  if (auto* up = std::get_if<res::LanUp>(&before->v); up && up->binder) {
    if (auto r = bf::reconcile(*up->binder, up->port); !r) {
      unverified(r.error());
      return true;
    }
    auto after = lan_status(seed_pipe);
    const auto* again = after ? std::get_if<res::LanUp>(&after->v) : nullptr;
    // Paths are compared as normalised text, without touching the disk: /opt/x/../qel equals
    // /opt/qel, but a symlink to it does not. A listener that moved from port 6000 to 6001
    // meanwhile fails here, as the rule just made is for 6000.
    if (again && again->binder && again->port == up->port &&
        std::filesystem::path(*again->binder).lexically_normal() == std::filesystem::path(*up->binder).lexically_normal()) {
      reconciled(*up->binder, up->port);
      return false;
    }
    cleanup_unverified("listener changed while admission was being reconciled");
    return true;
  }
  if (std::holds_alternative<res::LanStopped>(before->v)) {
    if (auto r = bf::cleanup(); !r) {
      cleanup_unverified(r.error());
      return true;
    }
    // A listener started during the removal may have lost its admission, so clean is reported only
    // if it is still stopped.
    auto after = lan_status(seed_pipe);
    if (after && std::holds_alternative<res::LanStopped>(after->v)) {
      clean();
      return false;
    }
    unverified("listener changed while admission was being removed");
    return true;
  }
  // Reached when the listener is up without a binder, or when the answer is of another kind; the
  // firewall is left untouched.
  unverified("broker did not report the actual listener identity");
  return true;
}

}  // namespace lanfw

const argparse::Form<ServeLanFirewall>& verb_form(std::type_identity<ServeLanFirewall>) {
  static const auto f = argparse::form<ServeLanFirewall>(
      argparse::cmd("lan-firewall").hidden().about("Privileged, fresh-state admission helper. Never starts a listener"),
      {Arg::opt("broker", &ServeLanFirewall::broker).required()});
  return f;
}

// The result is stored first so the window can be held after the helper's messages on failure as
// well as success; true becomes exit status 1.
int verb_run(const ServeLanFirewall& c, const Invocation&) {
  const bool failed = lanfw::firewall_helper(c.broker);
  hold_elevated_window();
  return failed ? 1 : 0;
}

}  // namespace qel::cli
