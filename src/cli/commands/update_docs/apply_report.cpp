/*
 * Turns the outcome of applying a staged core release into printed text and an exit code. The
 * outcome is a variant, and std::visit picks the one overload made for its alternative, so an
 * alternative without an overload does not compile. Outcomes that leave the node in order are
 * printed through print_stdout and give 0, while the others go out as one tagged line through
 * proto::oneline::emit with 1 or 3. The label and page helpers also serve the apply command, which
 * keeps the wording alike.
 */
#include "cli/commands/update_docs/apply_report.hpp"

#include "cli/core/output.hpp"
#include "client/update/release_repo.hpp"

namespace qel::cli {

namespace su = client::selfupdate;

std::string release_repo() { return client::update::release_repo(); }

std::string releases_page() { return client::update::releases_page(); }

std::string release_label(std::uint64_t version, const std::string& product_version) {
  return product_version.empty() ? "release " + std::to_string(version) : "v" + product_version;
}

// The finishing path of the apply command calls this too, so both forms answer an empty stage
// alike.
int report_nothing_staged() {
  print_stdout("NO_UPDATE\n");
  print_stderr("nothing is staged to apply \u2014 `qel update fetch` stages the newest signed release\n");
  return 0;
}

int report_apply_outcome(const su::ApplyOutcome& outcome) {
  struct V {
    int operator()(const su::apply::NothingStaged&) const { return report_nothing_staged(); }
    int operator()(const su::apply::AlreadyCurrent& o) const {
      print_stdout("qel-core is already up to date (" + release_label(o.version, o.product_version) + ").\n");
      return 0;
    }
    int operator()(const su::apply::Rejected& o) const {
      proto::oneline::emit("UPDATE_APPLY_REJECTED:" + o.reason);
      return 1;
    }
    // Exit code 3 keeps a refusal apart from the 1 of a rejected, quarantined or failed release.
    int operator()(const su::apply::Refused& o) const {
      proto::oneline::emit("UPDATE_APPLY_REFUSED:" + std::string(client::update_verify::verdict_name(o.verdict)) +
                           " (this release changes the broker's interface; applying it needs the whole daemon swapped, which "
                           "`qel update apply` does not do)");
      return 3;
    }
    int operator()(const su::apply::Quarantined& o) const {
      proto::oneline::emit("UPDATE_APPLY_QUARANTINED:v" + std::to_string(o.version) +
                   " failed readiness on this node and was auto-rolled-back \u2014 refusing to re-apply it. Stage a "
                           "newer version; the daemon is healthy on the previous one.");
      return 1;
    }
    // cmd_update_apply comes here only by way of report_trial, once the applied state names this
    // version.
    int operator()(const su::apply::Applied& o) const {
      const std::string head = o.product_version.empty() ? "Updated qel-core (release " + std::to_string(o.version) + ")."
                                                         : "Updated qel-core to v" + o.product_version + ".";
      print_stdout(head + "\nChangelog: " + releases_page() + "\n");
      return 0;
    }
    // Gives 0 although the daemon is down. With --finish this branch is not reached, because
    // FinishVerdict restarts the daemon instead.
    int operator()(const su::apply::Installed& o) const {
      print_stdout("Installed qel-core " + release_label(o.version, o.product_version) +
                   " on disk. The daemon is offline, so nothing is running the new version yet \u2014 run `qel "
                   "update apply --finish` to bring it up on the new version now (any hosted sessions come back "
                   "automatically), or `qel node start`.\nChangelog: " +
                   releases_page() + "\n");
      return 0;
    }
    int operator()(const su::apply::Failed& o) const {
      proto::oneline::emit("UPDATE_APPLY_FAIL:" + o.text);
      return 1;
    }
  };
  return std::visit(V{}, outcome);
}

}  // namespace qel::cli
