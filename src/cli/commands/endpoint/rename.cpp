// `qel endpoint rename`: rename an endpoint's logical id across its on-disk state.
#include "cli/commands/endpoint/defs_endpoint.hpp"
#include "cli/core/output.hpp"
#include "client/daemon_control.hpp"
#include "client/rest/rest_state.hpp"
#include "proto/addr.hpp"
#include "store/context/contextstore.hpp"
#include "store/context/engine_room.hpp"
#include "store/git/git.hpp"
#include "store/perch/perch.hpp"
#include "store/perch/perch_rename.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<EndpointRename>& verb_form(std::type_identity<EndpointRename>) {
  static const auto f = argparse::form<EndpointRename>(
      argparse::cmd("rename")
          .about("Rename an endpoint's logical id across its on-disk state")
          .more("Rippled everywhere the id appears: the endpoint's perch dir, its nested companion/worker perches, "
                "and every record naming it. Refuses while the perch is live (stop it first)."),
      {
          Arg::pos("old_id", 1, &EndpointRename::old_id).required().help("The endpoint's current (bare) id"),
          Arg::pos("new_id", 2, &EndpointRename::new_id)
              .required()
              .help("The new (bare) id — charset-validated; `:`/`@` are reserved"),
      });
  return f;
}

// Checks everything it can before touching the disk, then moves the perches, then the context
// branch. That order is what makes a rerun work after a failure in between. Exit code 2 means the
// new id is not acceptable, 1 covers the other failures.
int cmd_endpoint_rename(std::string_view old_v, std::string_view new_v) {
  const std::string old_id(old_v), new_id(new_v);
  // Carries the success summaries as well as errors, despite its name.
  auto err = [](const std::string& s) { proto::oneline::emit(s); };
  if (auto ok = proto::identity::check_endpoint_id(new_id); !ok) {
    err("ERROR: invalid new id: " + proto::identity::fmt_id_error(ok.error()));
    return 2;
  }
  // A well-formed id can still be one the node keeps for itself, so this check is separate from
  // the one above.
  if (auto reserved = store::engine_room::reserved_name_error(new_id)) {
    err("ENDPOINT_RENAME_RESERVED_ID:" + new_id + ": " + *reserved);
    return 2;
  }
  // Whether a session of it runs or comes up is the daemon's word: one that does not give
  // it could have a session working under the old name's paths.
  if (auto words = client::daemon_silent()) {
    err("ENDPOINT_RENAME_FAIL:" + old_id + ": " + *words + "; nothing was renamed — rename it again once the daemon "
        "answers");
    return 1;
  }
  namespace cs = store::contextstore;
  // Treated as optional: without an open store the branch checks and context renames are skipped,
  // and the perches alone are renamed.
  auto store = cs::open();
  if (store) {
    // Asked before the perches move, because a name clash found later would leave perches under
    // the new id and context under the old. A look-up that fails stops the rename too, as the
    // clash cannot be ruled out.
    auto taken = store::git::has_branch(store->seed, cs::agent_branch(new_id));
    if (!taken) {
      err("ERROR: context store: " + taken.error().text);
      return 1;
    }
    if (*taken) {
      err("ERROR: context branch already exists: " + cs::agent_branch(new_id));
      return 1;
    }
  }
  auto perches = store::perch::rename_endpoint(store::perch::vunery_dir(), old_id, new_id);
  using K = store::perch::PerchRenameOutcome::Kind;
  if (perches.kind == K::Done) {
    if (store) {
      // By now the perches carry the new name. On failure they are not moved back: the rerun finds
      // no perch under the old id, gets NotFound and renames just the context in the branch
      // further down.
      if (auto r = cs::rename_agent_context(*store, old_id, new_id); !r) {
        err("ERROR: perches renamed but context rename failed: " + r.error().text);
        err("recover: rerun `qel endpoint rename " + old_id + " " + new_id +
            "` after fixing the cause (perch arm will report NotFound and the context arm will retry)");
        return 1;
      }
    }
    // One name's rows go offline and the other's come: the other nodes hear it now.
    client::registryhost::request_advertise_now();
    // Stdout gets one RENAMED line per moved perch, for scripts to read, while the summary goes
    // out through err. Two moved perches give two lines and "(2 perch(es))".
    std::string out;
    for (const auto& name : perches.moved) out += "RENAMED:" + name + "\n";
    print_stdout(out);
    err("renamed " + old_id + " -> " + new_id + " (" + std::to_string(perches.moved.size()) + " perch(es))");
    return 0;
  }
  // Serves an endpoint that has context but no perch, and the rerun after a context rename that
  // failed.
  if (perches.kind == K::NotFound && store) {
    auto had = store::git::has_branch(store->seed, cs::agent_branch(old_id));
    // If the old branch is absent or cannot be looked up, control falls through and the perch
    // error is what the user sees.
    if (had && *had) {
      if (auto r = cs::rename_agent_context(*store, old_id, new_id); !r) {
        err("ERROR: context rename: " + r.error().text);
        return 1;
      }
      err("renamed " + old_id + " -> " + new_id + " (context only; no perch)");
      return 0;
    }
  }
  // Prefers the structured error where the outcome has one and falls back to its plain text.
  auto e = perches.error();
  err("ERROR: " + (e ? e->display() : perches.text));
  return 1;
}

int verb_run(const EndpointRename& c, const Invocation&) { return cmd_endpoint_rename(c.old_id, c.new_id); }

}  // namespace qel::cli
