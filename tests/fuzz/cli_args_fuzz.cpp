// Fuzzes the command line of the whole command tree: the input is split into
// arguments at NUL bytes, then goes through the two pre-scans, the parse and the
// reading of the matches into the command's record, as `qel` does before it runs a
// command. Nothing is run. A refusal renders as help or as an error report with a
// text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args/argparse.hpp"
#include "cli/args/helpfmt.hpp"
#include "cli/core/dispatch.hpp"
#include "fuzz/fuzz_target.hpp"

namespace qel::fuzz::cli_args_target {

namespace argparse = qel::cli::argparse;
namespace helpfmt = qel::cli::helpfmt;

#define CHECK(c) \
  do {           \
    if (!(c)) std::abort(); \
  } while (0)

const argparse::CmdDef& tree() {
  static const argparse::CmdDef root = qel::cli::completed_cli();
  return root;
}

QEL_FUZZ_TARGET(cli_args) {
  std::vector<std::string> args{"qel"};
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty() && args.size() < 64) {
    std::size_t cut = rest.find('\0');
    args.emplace_back(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  if (auto guidance = qel::cli::knock_flag_prescan(args)) CHECK(!guidance->empty());
  (void)qel::cli::endpoint_run_prescan(args);

  auto cli = qel::cli::parse_cli(tree(), std::span<const std::string>(args).subspan(1));
  if (cli) return 0;
  const argparse::ParseError& e = cli.error();
  if (e.kind == argparse::ErrorKind::DisplayHelp ||
      e.kind == argparse::ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand) {
    CHECK(!e.path.empty());
    CHECK(!helpfmt::render_inline_markup(helpfmt::help_text(e.path, e.long_help), false).empty());
  } else if (e.kind == argparse::ErrorKind::DisplayVersion) {
    CHECK(!e.path.empty());
  } else {
    CHECK(!helpfmt::error_report(e).empty());
  }
  return 0;
}

}  // namespace qel::fuzz::cli_args_target

#undef CHECK
