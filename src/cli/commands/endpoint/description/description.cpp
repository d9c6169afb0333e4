// `qel endpoint description`: bare, your own blurb; else one of its verbs.
#include "cli/commands/endpoint/defs_endpoint.hpp"
#include "cli/core/verdicts.hpp"
#include "platform/result.hpp"

namespace qel::cli {

using R = EndpointDescription;

const argparse::Form<R>& verb_form(std::type_identity<R>) {
  static const auto f = [] {
    auto form = argparse::form<R>(
        argparse::cmd("description")
            .subcommands(argparse::SubMode::Optional)
            .about("The endpoint's service-description blurb (ex-`resources`)")
            .more("Bare `description` shows your own; `set` authors it. The cross-node projection over every "
                  "visible endpoint is `endpoint list --detail`."),
        {});
    form.def.subs = verb_defs<DescriptionCommand>();
    return form;
  }();
  return f;
}

qel::Result<R, argparse::ParseError> verb_read(std::type_identity<R>, argparse::Matches& m) {
  QEL_TRY(action, optional_group<DescriptionCommand>(m, description_has_subcommand, parse_description_command));
  return R{std::move(action)};
}

int verb_run(const R& c, const Invocation& inv) {
  if (c.action) return run_verb(*c.action, inv);
  return not_provided_yet("endpoint description");
}

}  // namespace qel::cli
