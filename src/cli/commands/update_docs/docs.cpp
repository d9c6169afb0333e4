// `qel docs`: open the node-local docs, or print their URL.
#include "cli/core/commands.hpp"
#include "cli/core/verdicts.hpp"
#include "platform/result.hpp"

namespace qel::cli {

const argparse::Form<Docs>& verb_form(std::type_identity<Docs>) {
  static const auto f = argparse::form<Docs>(
      argparse::cmd("docs")
          .subcommands(argparse::SubMode::Optional)
          .about("The node-local docs: open them in your browser, or print their URL")
          .more("Every release ships a version-matched docs bundle; the daemon serves it on loopback. Bare "
                "`qel docs` opens the browser; `qel docs url` prints the resolved URL for tools and agents."),
      {});
  return f;
}

qel::Result<Docs, argparse::ParseError> verb_read(std::type_identity<Docs>, argparse::Matches& m) {
  Docs d;
  if (const argparse::Matches* sub = m.subcommand(); sub && sub->name() == "url") {
    QEL_TRY(url, parse_docs_command(m));
    d.command = url;
  }
  return d;
}

int verb_run(const Docs& d, const Invocation&) { return not_provided_yet(d.command ? "docs url" : "docs"); }

}  // namespace qel::cli
