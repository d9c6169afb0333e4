// `qel endpoint role`: show or set the endpoint's durable role, stored in its mind.
#include "cli/commands/endpoint/defs_endpoint.hpp"
#include "cli/core/output.hpp"
#include "cli/route/roster_identity.hpp"
#include "platform/fs/fs.hpp"
#include "proto/addr.hpp"
#include "proto/json_build.hpp"
#include "proto/text.hpp"
#include "store/context/contextstore.hpp"
#include "store/context/engine_room.hpp"
#include "store/perch/perch.hpp"
#include "store/util/util.hpp"

namespace qel::cli {

using argparse::Arg;

// Neither option is required, and the two are independent: leaving out --overwrite selects
// reading, and leaving out --id selects the session's own identity.
const argparse::Form<EndpointRole>& verb_form(std::type_identity<EndpointRole>) {
  static const auto f = argparse::form<EndpointRole>(
      argparse::cmd("role").about(
          "Show or set the endpoint's durable **role** — a broad statement of purpose stored in the mind "
          "(`tracked/agents/<id>/live-role.md`), which replicates with the agent and comes FIRST in the context "
          "its session is given when it starts. Bare `role` prints the current role; `--overwrite <file>` "
          "replaces it from a file. This is the **sole writer** of the role — nothing automatic (a sync, a "
          "signoff) ever changes it"),
      {
          Arg::opt("id", &EndpointRole::id).help(local_endpoint_id_help),
          Arg::opt("overwrite", &EndpointRole::overwrite)
              .parser(argparse::path_parser)
              .help("Replace the role with the contents of <file> (the only writer)"),
      });
  return f;
}

// Reads the role when file is empty and replaces it otherwise. Only the read branch looks at
// as_json; the overwrite branch reports through status lines in both modes.
int cmd_endpoint_role(const std::optional<std::string>& given, const std::optional<std::filesystem::path>& file,
                      bool as_json) {
  auto err = [](const std::string& s) { proto::oneline::emit(s); };
  // An explicit id wins over the session's identity, which is looked up only when none was given.
  std::optional<std::string> who = given ? given : roster::roster_identity();
  if (!who) {
    err("NO_SELF: name an endpoint (--id <id> or $VUN_SESSION_ID)");
    return 1;
  }
  const std::string id = *who;
  namespace cs = store::contextstore;
  if (!file) {
    // The id names a path under the tracked directory: one that could reach outside it
    // has no role.
    std::optional<std::string> role;
    if (proto::identity::check_endpoint_id(id)) role = cs::read_live_role(store::perch::tracked_dir(), id);
    if (as_json) {
      auto doc = proto::json::make_object();
      proto::json::set(doc, "id", proto::json::make_string(id));
      proto::json::set(doc, "role", proto::json::string_or_null(role));
      print_stdout(json_text(doc) + "\n");
      return 0;
    }
    // Having no role is an answer rather than a failure, so this exits 0, just as the JSON branch
    // above prints a null role and exits 0.
    if (!role) {
      err("(no role set for " + id + " — author one with: qel endpoint role --overwrite <file>)");
      return 0;
    }
    // The role file's own text, ended as a line so the prompt does not follow it.
    print_stdout(role->ends_with('\n') ? *role : *role + "\n");
    return 0;
  }
  // This test sits below the read branch on purpose: the engine room's role can still be shown,
  // and only replacing it is refused, before the input file is even opened.
  if (id == store::engine_room::id) {
    err("ROLE_IMMUTABLE:" + id +
        ": the engine room's role is served from core and has no writer — it is the same on every node and cannot "
        "be overwritten (read it with: qel endpoint role --id " +
        id + ")");
    return 1;
  }
  const std::string fail = "ROLE_FAIL:" + id + ": ";
  // The input is read and checked for UTF-8 before the context store is opened, so a bad file ends
  // the command with the store untouched.
  auto text = platform::fs::read_file(*file);
  if (!text) {
    err(fail + "read " + file->string() + ": " + text.error().text);
    return 1;
  }
  if (!proto::text::is_valid_utf8(*text)) {
    err(fail + "read " + file->string() + ": stream did not contain valid UTF-8");
    return 1;
  }
  auto store = cs::open();
  if (!store) {
    err(fail + "context store: " + store.error().text);
    return 1;
  }
  auto path = cs::live_role_file(*store, id);
  if (!path) {
    err(fail + path.error().text);
    return 1;
  }
  // Trailing whitespace is dropped before storing, and the read branch adds a line feed back when
  // it prints. A file holding "Guide." and a line feed is 7 bytes, is stored as 6, and is reported
  // as 6.
  const std::string body(proto::text::trim_end(*text));
  if (auto w = store::write_file_atomic_fast(*path, body); !w) {
    err(fail + "write: " + w.error().text);
    return 1;
  }
  // The commit follows the write, so a ROLE_FAIL line that says "commit:" means the role file
  // already holds the new text although the command exits 1.
  if (auto c = cs::commit_agent_change(*store, id, "role: overwrite (" + id + ")"); !c) {
    err(fail + "commit: " + c.error().text);
    return 1;
  }
  err("ROLE_SET:" + id + " (" + std::to_string(body.size()) + " bytes)");
  return 0;
}

int verb_run(const EndpointRole& c, const Invocation& inv) { return cmd_endpoint_role(c.id, c.overwrite, inv.json); }

}  // namespace qel::cli
