// `qel docs`: open the node-local docs, or print their URL.
#include "cli/core/commands.hpp"
#include "cli/core/output.hpp"
#include "cli/route/docs_origin.hpp"
#include "client/daemon_control.hpp"
#include "client/serve_host.hpp"
#include "platform/io_error.hpp"

#include <poll.h>

#include "platform/proc/process.hpp"
#include "platform/result.hpp"
#include "proto/oneline.hpp"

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

int verb_run(const Docs& d, const Invocation&) {
  // Which port serves them is the daemon's word: one held stopped is told at once.
  auto silent = client::daemon_silent();
  auto where = silent ? qel::Result<DocsOrigin, std::string>(std::unexpected(std::string())) : docs_origin();
  if (!where && !silent) silent = client::daemon_silent();
  if (silent) {
    proto::oneline::emit("DOCS_PORT_DISCOVERY_FAILED: " + *silent + "; which port serves the docs is known once it "
                         "answers");
    return 1;
  }
  if (!where) {
    proto::oneline::emit(where.error());
    return 1;
  }
  const std::string url = client::docshost::local_docs_url(where->label, where->port);
  if (d.command) {
    print_stdout(url + "\n");
    return 0;
  }
  // The desktop's opener. It may stay with the browser it starts, so it is waited for a
  // moment only: an opener that fails at once (no desktop, no browser) is no "Opened".
  auto child = platform::spawn(platform::SpawnOptions{.program = "xdg-open", .args = {url}, .new_session = true,
                                                      .null_stdio = true});
  if (!child) {
    proto::oneline::emit("DOCS_OPEN_FAIL: " + child.error().text + " \u2014 read them at " + url);
    return 1;
  }
  if (child->pidfd() >= 0) {
    pollfd p{child->pidfd(), POLLIN, 0};
    if (::poll(&p, 1, 3000) > 0) {
      auto st = child->try_wait();
      if (st && *st && !(*st)->success()) {
        proto::oneline::emit("DOCS_OPEN_FAIL: xdg-open " +
                       ((*st)->signal ? "was ended by signal " + std::to_string(*(*st)->signal)
                                      : "exited " + std::to_string((*st)->code)) +
                       " \u2014 read them at " + url);
        return 1;
      }
    }
  }
  print_stdout("Opened " + url + "\n");
  return 0;
}

}  // namespace qel::cli
