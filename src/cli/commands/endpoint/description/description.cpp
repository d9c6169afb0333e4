// `qel endpoint description`: bare, your own blurb; else one of its verbs.
#include "cli/commands/endpoint/defs_endpoint.hpp"
#include "platform/result.hpp"

namespace qel::cli {


const argparse::Form<EndpointDescription>& verb_form(std::type_identity<EndpointDescription>) {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const auto f = [] {
    auto form = argparse::form<EndpointDescription>(
        argparse::cmd("description")
            .subcommands(argparse::SubMode::Optional)
            .about("The endpoint's service description: a short blurb of what it offers")
            .more("Bare `description` shows your own; `set` authors it. The cross-node projection over every "
                  "visible endpoint is `endpoint list --detail`."),
        {});
    // The nested verbs come from the same variant the parser reads, so help and parsing share one
    // list.
    form.def.subs = verb_defs<DescriptionCommand>();
    return form;
  }();
  return f;
}

qel::Result<EndpointDescription, argparse::ParseError> verb_read(std::type_identity<EndpointDescription>, argparse::Matches& m) {
  // On a parse error the macro returns it from here, so no record is built.
  QEL_TRY(action, optional_group<DescriptionCommand>(m, description_has_subcommand, parse_description_command));
  return EndpointDescription{std::move(action)};
}

int verb_run(const EndpointDescription& c, const Invocation& inv) {
  if (c.action) return run_verb(*c.action, inv);
  // With no id given, show falls back to the caller's own endpoint.
  return verb_run(DescriptionShow{}, inv);
}

}  // namespace qel::cli
