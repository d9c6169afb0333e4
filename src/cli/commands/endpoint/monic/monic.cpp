// `qel endpoint monic`: bare, the monics held; else one of its verbs.
#include "cli/commands/endpoint/defs_endpoint.hpp"
#include "cli/core/output.hpp"
#include "cli/route/roster_identity.hpp"
#include "platform/result.hpp"

namespace qel::cli {


// Built in a lambda because the verbs under `monic` are attached to the form after argparse::form
// has returned it. SubMode::Optional is what lets bare `monic` parse at all.
const argparse::Form<EndpointMonic>& verb_form(std::type_identity<EndpointMonic>) {
  static const auto f = [] {
    auto form = argparse::form<EndpointMonic>(
        argparse::cmd("monic")
            .subcommands(argparse::SubMode::Optional)
            .about("Reactionary strings which reveal helpful context when detected in this endpoint's session")
            .long_help(
                "Reactionary strings which reveal helpful context when detected in this endpoint's session\n\n"
                "A monic is a set of triggers plus a body. When something in the session matches a trigger, the "
                "body is revealed. Triggers can watch the sender of a message, its content, or a custom payload — "
                "so classifying a peer is one thing a monic can do, not what a monic is. Monics live in the "
                "agent's own mind and travel with it. Bare `monic` lists them."),
        {});
    form.def.subs = verb_defs<MonicAction>();
    return form;
  }();
  return f;
}

// The action stays empty when no verb was given, which verb_run reads as a request to list. A
// parse error in the chosen verb is returned to the caller.
qel::Result<EndpointMonic, argparse::ParseError> verb_read(std::type_identity<EndpointMonic>, argparse::Matches& m) {
  QEL_TRY(action, optional_group<MonicAction>(m, monic_has_subcommand, parse_monic_command));
  return EndpointMonic{std::move(action)};
}

// The bare form runs the list verb with a default MonicList: no owner is set, so monic_owner takes
// it from the session. Passing inv on keeps --json working here too.
int verb_run(const EndpointMonic& c, const Invocation& inv) {
  if (c.action) return run_verb(*c.action, inv);
  return verb_run(MonicList{}, inv);
}

// An explicit owner wins and is returned as given, without asking the roster. On an empty result
// the NO_SELF line has already been emitted, so callers just exit.
std::optional<std::string> monic_owner(const std::optional<std::string>& given) {
  if (given) return given;
  if (auto self = roster::roster_identity()) return self;
  proto::oneline::emit(
      "NO_SELF: name whose monics these are (--owner <id>) — this shell is not a session with an endpoint of its "
      "own");
  return std::nullopt;
}

// The store is moved out of the open result into the optional, so the caller owns it. On failure
// the message is emitted here and callers need print nothing more.
std::optional<store::contextstore::ContextStore> monic_store() {
  auto s = store::contextstore::open();
  if (s) return std::move(*s);
  proto::oneline::emit("MONIC_FAIL: context store: " + s.error().text);
  return std::nullopt;
}

}  // namespace qel::cli
