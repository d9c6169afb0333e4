// The api group: its options and its verbs listed once, in the order of `ApiVerb`.
#include "cli/api/defs_api.hpp"

#include "cli/api/verbs/api_verbs.hpp"
#include "platform/result.hpp"

namespace qel::cli {

using argparse::Arg;
using argparse::Matches;
using argparse::ParseError;

namespace {

// The group options, before the verb.
const argparse::Form<ApiArgs>& group_form() {
  static const auto f = argparse::form<ApiArgs>(
      argparse::cmd("api"),
      {
          Arg::opt("adapter", &ApiArgs::adapter)
              .help("adapter_name — the calling harness adapter. **Optional**: an explicit `name[:profile]` override "
                    "for adapter dev/iteration. Omitted, `listen` resolves the owning adapter/profile at bind from "
                    "the seed's parent pid (host_binaries → active-profile pointer → registered_at_ms)"),
          Arg::opt("manifest", &ApiArgs::manifest)
              .parser(argparse::path_parser)
              .help("Path to the adapter's runtime manifest (when the command needs it)"),
      });
  return f;
}

}  // namespace

qel::Result<ApiVerb, ParseError> parse_api_verb(Matches& api) { return read_group<ApiVerb>(api); }

qel::Result<ApiArgs, ParseError> parse_api_args(Matches& api) {
  ApiArgs a;
  QEL_TRY_VOID(group_form().fill(api, a));
  QEL_TRY(verb, parse_api_verb(api));
  a.verb = std::move(verb);
  return a;
}

std::string_view api_verb_name(std::size_t index) {
  static const std::vector<argparse::CmdDef> defs = verb_defs<ApiVerb>();
  return index < defs.size() ? std::string_view(defs[index].name) : std::string_view();
}

std::string command_path(const ApiArgs& a) {
  std::string path(verb_name(a.verb));
  if (const auto* seal = std::get_if<ApiSeal>(&a.verb)) {
    path += " ";
    path += verb_name(seal->verb);
  }
  return path;
}

namespace api {

std::string refuse_bind_shell() { return "BIND_SHELL_REFUSED: no instance holds this link token"; }

const std::vector<argparse::Bound<AuthFlags>>& auth_bindings() {
  static const std::vector<argparse::Bound<AuthFlags>> bindings = {
      Arg::opt("token", &AuthFlags::token).help("Capability token proving association to the target perch"),
      Arg::opt("session_id", &AuthFlags::session_id)
          .help("Session id proving association (matches the perch's info.json)"),
  };
  return bindings;
}

}  // namespace api

void define_api(argparse::CmdDef& api) {
  for (const auto& a : group_form().def.args) api.args.push_back(a);
  for (auto& v : verb_defs<ApiVerb>()) api.subs.push_back(std::move(v));
  // A verb is required, and `qel api` given nothing shows its help.
  api.sub_mode = argparse::SubMode::Required;
}

}  // namespace qel::cli
