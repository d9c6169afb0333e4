// `qel subnet attach`: resume serving a detached subnet.
#include "cli/commands/subnet/subnet_common.hpp"
#include "cli/commands/subnet/defs_subnet.hpp"
#include "cli/commands/subnet/elevation.hpp"
#include "cli/commands/subnet/subnet_cmds.hpp"
#include "cli/core/output.hpp"
#include "client/daemon_config.hpp"
#include "proto/oneline.hpp"
#include "store/serving/subnet_detachments.hpp"
#include "store/trust/subnet.hpp"

namespace qel::cli {

using argparse::Arg;

// The type_identity argument carries no value; it only selects the overload for this verb. The
// member pointers tie each argument to the field it fills.
const argparse::Form<SubnetAttach>& verb_form(std::type_identity<SubnetAttach>) {
  static const auto f = argparse::form<SubnetAttach>(
      argparse::cmd("attach")
          .about("Resume serving a detached subnet")
          .more("Advertising + connecting restart within one pump cadence."),
      {
          Arg::pos("name", 1, &SubnetAttach::name).required().help("The held subnet to serve again"),
          Arg::flag("save", &SubnetAttach::save).help("Also persist as the startup default (survives daemon restarts)"),
      });
  return f;
}

// Shared by attach and detach, which differ only in the `detach` flag. Exit code 2 means the name
// is not held here, 1 that a save failed, and 0 covers the already-in-that-state case too.
int cmd_subnet_attach_detach(const std::string& name, bool detach, bool save) {
  if (auto refused = refuse_damaged_subnet_store(true)) return *refused;
  if (!store::subnet::find_record(store::subnet::load_store(), name)) {
    proto::oneline::emit("NO_SUCH_SUBNET:" + name);
    return 2;
  }
  // Under the store's lock, on what it holds now: another subnet's mark set meanwhile stays.
  bool changed = false;
  if (auto saved = store::subnet_detachments::modify([&](store::SubnetDetachments& marks) {
        changed = store::subnet_detachments::set_detached(marks, name, detach);
        return changed;
      });
      !saved) {
    proto::oneline::emit("ATTACHMENT_SAVE_FAIL:" + name + ": " + saved.error().text);
    return 1;
  }
  // An elevated run leaves root-owned files in the home, so they are handed back; without
  // elevation this does nothing.
  give_home_to_owner();
  const std::string label = detach ? "DETACHED" : "ATTACHED";
  const std::string lower = detach ? "detached" : "attached";
  if (changed)
    proto::oneline::emit(label + ":" + name + " (takes effect within one pump cadence)");
  else
    proto::oneline::emit("NO_EDGE:" + name + " (already " + lower + ")");
  // Reached even after NO_EDGE, so `--save` can still set the startup default when the live state
  // already matched.
  if (save) {
    const auto path = client::daemon_config::path();
    auto cfg = client::daemon_config::load_for_edit(path);
    // Starts as success, or as the load error, so a failed load and a failed save share the report
    // below.
    qel::Result<void, platform::IoError> saved =
        cfg ? qel::Result<void, platform::IoError>{}
            : qel::Result<void, platform::IoError>(std::unexpected(cfg.error()));
    if (cfg) {
      // Erasing first keeps the name in the list at most once: [a, lab] becomes [a, lab] on
      // detaching lab and [a] on attaching it.
      std::erase(cfg->detached_subnets, name);
      if (detach) cfg->detached_subnets.push_back(name);
      saved = client::daemon_config::save(*cfg, path);
    }
    if (!saved) {
      proto::oneline::emit("CONFIG_SAVE_FAIL:" + name + ": " + saved.error().text);
      return 1;
    }
    give_home_to_owner();
    proto::oneline::emit("SAVED:" + name + " startup default = " + lower);
  }
  return 0;
}

// `false` clears the detached mark.
int verb_run(const SubnetAttach& c, const Invocation&) { return cmd_subnet_attach_detach(c.name, false, c.save); }

}  // namespace qel::cli
