// `qel update`: bare, bring the whole node current; else one of its verbs.
#include "cli/commands/adapter/adapter_common.hpp"
#include "cli/commands/update_docs/apply_report.hpp"
#include "cli/commands/update_docs/defs_update_docs.hpp"
#include "cli/commands/update_docs/update_common.hpp"
#include "cli/core/commands.hpp"
#include "client/update/selfupdate.hpp"
#include "platform/result.hpp"
#include "proto/version.hpp"
#include "wire/files/release_records.hpp"

namespace qel::cli {

using argparse::Arg;

// The form is a function-local static, built on the first call and kept until the program ends, so
// callers may hold the reference. define_update takes its switches from this same form, which
// leaves one place to declare them.
const argparse::Form<Update>& verb_form(std::type_identity<Update>) {
  static const auto f = argparse::form<Update>(
      argparse::cmd("update")
          .subcommands(argparse::SubMode::Optional)
          .about("Self-update: bare `qel update` brings the whole node current")
          .more("The bare form fetches + installs the latest core release, then updates every release-shipped "
                "adapter — one command. The invoking session survives it: installing cycles only the daemon's "
                "coordinator process, never the hosted terminals. `apply` is the explicit ack named by the "
                "update-consent notification; it re-verifies the staged release before touching the live "
                "daemon."),
      {
          Arg::flag("core_only", &Update::core_only)
              .short_name('c')
              .help("Update the core binary only — skip the adapters leg of the bare composite"),
          Arg::flag("restart", &Update::restart)
              .help("The full-cycle form: fetch, update adapters, then finish by restarting the daemon onto "
                    "the new version (`update apply --finish`) as the final step — so the whole node, "
                    "coordinator and live agents, runs the new version when it returns. The restart bounces "
                    "hosted sessions (they come back automatically)"),
      });
  return f;
}

// The subcommand is read first and the two switches are filled in after it. For the bare command
// `command` stays empty, which is what verb_run tests.
qel::Result<Update, argparse::ParseError> verb_read(std::type_identity<Update>, argparse::Matches& m) {
  Update u;
  QEL_TRY(command, optional_group<UpdateCommand>(m, update_has_subcommand, parse_update_command));
  u.command = std::move(command);
  QEL_TRY_VOID(form_of<Update>().fill(m, u));
  return u;
}

namespace {

// The core version adapter floors are judged against: the staged release's when it
// names one, else the running program's, with the note that says why.
int adapters_leg() {
  namespace su = client::selfupdate;
  // The running version is the fallback. Only a staged release with a non-empty product version
  // replaces it, and every other path sets a note.
  std::string core(proto::program_version);
  std::optional<std::string> note;
  // Read after the core leg, because with --restart the new release is then staged but not yet
  // running. With 1.4.0 running and 1.5.0 staged, the adapters are judged against 1.5.0, the
  // version they will meet after the restart.
  const auto staged = su::read_staged_release(su::releases_dir());
  if (!staged) {
    note = "STAGED_CORE: nothing is staged \u2014 adapter floors are judged against the running core";
  } else {
    // Each alternative of the staged variant has a `release`. The spelled-out return type keeps
    // this a reference into `staged` instead of a copy.
    const auto& env = std::visit([](const auto& s) -> const wire::SignedRelease& { return s.release; }, *staged);
    std::optional<std::string> product;
    // Set metadata is tried first, then that of a single release. `product` stays none only when
    // neither parses, whereas an empty text means that the metadata parsed but names no version.
    if (auto set = wire::UpdateSetMetadata::from_json(env.metadata_json)) product = set->product_version;
    else if (auto one = wire::ReleaseMetadata::from_json(env.metadata_json)) product = one->product_version;
    if (!product) {
      note = "STAGED_CORE_UNREADABLE: a release is staged but its metadata did not parse \u2014 adapter floors are "
             "judged against the running core. The update legs reject a malformed stage as a fault, so reaching "
             "this line means either a leg did not, or the stage changed after it ran; inspect the stage";
    } else if (product->empty()) {
      note = "STAGED_CORE: the staged release carries no semver (releases before that field was added parse as "
             "empty) \u2014 adapter floors are judged against the running core";
    } else {
      core = *product;
    }
  }
  // A note never stops the leg: its exit code is that of the adapter update alone, and no names
  // are given so that all release-shipped adapters are swept.
  if (note) err_text(*note);
  return adapter::cmd_adapter_update(adapter::adapters_root(), std::nullopt, core);
}

}  // namespace

// Builds the list of legs, then runs them in order. No switch gives CoreInstall, Adapters;
// `restart` alone gives CoreStage, Adapters, Finish; both switches give CoreStage, Finish.
int cmd_update(bool core_only, bool restart) {
  enum class Leg { CoreInstall, CoreStage, Adapters, Finish };
  // With `restart` the core is only staged here, since the Finish leg installs it and restarts the
  // daemon in one go at the end.
  std::vector<Leg> legs{restart ? Leg::CoreStage : Leg::CoreInstall};
  if (!core_only) legs.push_back(Leg::Adapters);
  if (restart) legs.push_back(Leg::Finish);
  int composite = 0;
  for (const Leg leg : legs) {
    int c = 0;
    switch (leg) {
      case Leg::CoreInstall: c = cmd_update_fetch(std::nullopt, std::nullopt, true); break;
      case Leg::CoreStage: c = cmd_update_fetch(std::nullopt, std::nullopt, false); break;
      case Leg::Adapters: c = adapters_leg(); break;
      case Leg::Finish: c = cmd_update_apply(true); break;
    }
    if (c == 0) continue;
    // The later legs build on the staged release: the adapters are judged against it and Finish
    // applies it. A failed core leg therefore ends the run with its own code.
    if (leg == Leg::CoreInstall || leg == Leg::CoreStage) {
      err_text("UPDATE_COMPOSITE_ABORTED: the core update failed \u2014 the remaining leg(s) were not run");
      return c;
    }
    // A failed adapters leg does not hold back Finish; its code is folded into the result and the
    // loop goes on.
    composite = fold_leg_code(composite, c);
  }
  return composite;
}

int verb_run(const Update& u, const Invocation& inv) {
  if (!u.command) return cmd_update(u.core_only, u.restart);
  return run_verb(*u.command, inv);
}

void define_update(argparse::CmdDef& update) {
  // The tree marks `update` so that these switches and a subcommand exclude each other.
  update.args = form_of<Update>().def.args;
  // The subcommands come from the alternatives of UpdateAction, so a new verb is added to that
  // variant and given its own verb_form and verb_run.
  update.subs = verb_defs<UpdateAction>();
}

}  // namespace qel::cli
