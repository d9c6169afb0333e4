/*
 * Takes the raw argument list to an exit code. run_cli first answers a few spellings that need
 * their own guidance, then parses the words against the smallest command tree that will do, and
 * widens to a fuller tree when that gives no command. The parsed `Cli` goes to dispatch, which
 * visits the record and calls its handler. The tree builders here add the grouped root help and
 * the trailing help blocks, and must run after the definers have filled in the subcommands.
 */
#include "cli/core/dispatch.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "cli/core/defs.hpp"
#include "cli/core/help_blocks.hpp"
#include "cli/args/helpfmt.hpp"
#include "cli/route/knock_route.hpp"
#include "cli/core/output.hpp"
#include "cli/picker/picker_loop.hpp"
#include "platform/result.hpp"

namespace qel::cli {

using argparse::CmdDef;

const std::string_view endpoint_run_retired_text =
    "ENDPOINT_RUN_RETIRED: `qel endpoint run` has been retired. Name the step you mean:\n"
    "  qel endpoint create <new-id>    mint a NEW endpoint and bring its first session up\n"
    "  qel endpoint start <id>         a NEW session on an endpoint that already exists\n"
    "  qel endpoint resume <id>        its latest session back\n"
    "  qel endpoint auto-start <id>    replay it at every daemon start (was --save)\n"
    "  qel go <id>                     take me to it, whatever state it is in\n"
    "A generated `qel-<id>` launcher still baking the old spelling is stale: regenerate it from the picker (run "
    "`qel`, select the endpoint, press `s`).";

namespace {

// Used only to split the root help into two lists; a command not named here is shown under the
// user commands.
constexpr std::array<std::string_view, 9> agent_commands = {"api",  "endpoint", "how-to", "ready", "ring",
                                                            "seal", "send",     "shell",  "whoami"};
// Options that take the next word as their value. The prescan has to step over that word, or a
// value that looks like a flag would be taken for one.
constexpr std::array<std::string_view, 4> knock_value_options = {"--for", "--monic", "--subnet", "--surfaces"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view w) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

bool starts_with_dash(const std::string& a) { return !a.empty() && a[0] == '-'; }

}  // namespace

// Looks for a directionality flag after `knock` and returns the guidance for it, or nothing. In
// `knock send --for a --mutual` the verb is `send`, `--for` makes the scan skip `a`, and
// `--mutual` yields the guidance.
std::optional<std::string> knock_flag_prescan(std::span<const std::string> args) {
  auto it = std::find(args.begin(), args.end(), "knock");
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  std::optional<std::string_view> verb;
  if (names_verb<KnockAction>(*(it + 1))) verb = *(it + 1);
  bool skip = false;
  for (auto a = it + 1; a != args.end(); ++a) {
    if (skip) {
      skip = false;
      continue;
    }
    // After `--` the words are plain arguments, so flags are no longer looked for.
    if (*a == "--") return std::nullopt;
    if (one_of(knock_value_options, *a)) {
      skip = true;
      continue;
    }
    if (*a == "--mutual" || *a == "--one-way") return knock_directionality_guidance(verb, *a);
  }
  return std::nullopt;
}

// True when the first two words that are not switches are `endpoint` and `run`, so `qel --json
// endpoint run` matches too.
bool endpoint_run_prescan(std::span<const std::string> args) {
  // Starts past the program name. The lambda advances this index by reference, which is why its
  // second call continues after the first word; with empty arguments it returns null at once.
  std::size_t i = 1;
  auto next_word = [&]() -> const std::string* {
    while (i < args.size()) {
      const std::string& a = args[i];
      if (a == "--") return nullptr;
      if (starts_with_dash(a)) {
        ++i;
        continue;
      }
      ++i;
      return &a;
    }
    return nullptr;
  };
  const std::string* command = next_word();
  if (!command) return false;
  const std::string* sub = next_word();
  if (!sub) return false;
  return *command == "endpoint" && *sub == "run";
}

void install_root_help_layout(CmdDef& root) {
  std::vector<helpfmt::ListEntry> user;
  std::vector<helpfmt::ListEntry> agent;
  // The widest name across both lists, so that their help columns line up with each other.
  std::size_t width = 0;
  for (auto& e : helpfmt::subcommand_entries(root, true)) {
    width = std::max(width, e.name.size());
    (one_of(agent_commands, e.name) ? agent : user).push_back(std::move(e));
  }
  // The command lists are filled in now, while the words in braces remain placeholders for the
  // help renderer.
  root.help_template = "{before-help}{about-with-newline}\n{usage-heading} {usage}\n\nUser commands:\n" +
                       helpfmt::two_column_lines(user, width) + "\nAgent commands:\n" +
                       helpfmt::two_column_lines(agent, width) + "\nOptions:\n{options}{after-help}";
}

// Sets the same trailing text on many commands, found by their path. If a block is not available,
// the commands it belongs to are left as they were.
void add_after_help_blocks(CmdDef& root) {
  auto apply = [&](std::initializer_list<std::initializer_list<std::string_view>> paths, const std::string& block) {
    for (auto p : paths) {
      std::vector<std::string_view> names(p);
      // A path whose group is not defined in this build has nowhere to show its block.
      if (CmdDef* c = root.find_path(names)) c->after_help = block;
    }
  };
  if (auto surfaces = control_surfaces_block()) {
    apply({{"knock"},
           {"knock", "send"},
           {"knock", "approve"},
           {"knock", "new-code"},
           {"knock", "list"},
           {"endpoint", "access"},
           {"endpoint", "access", "allow"},
           {"endpoint", "access", "deny"},
           {"endpoint", "access", "remove"},
           {"node", "access"},
           {"node", "access", "allow"},
           {"node", "access", "deny"},
           {"node", "access", "remove"},
           {"subnet", "create"}},
          *surfaces);
  }
  if (auto triggers = trigger_kinds_block()) {
    apply({{"endpoint", "monic"}, {"endpoint", "monic", "add"}, {"endpoint", "monic", "update"}}, *triggers);
  }
}

CmdDef completed_cli() {
  CmdDef root = defs::build_cli();
  install_root_help_layout(root);
  add_after_help_blocks(root);
  return root;
}

// Builds a tree complete enough for the given words. `--json help send` completes only `send`; an
// unrecognised switch before the command gives the whole tree.
CmdDef completed_cli_for(std::span<const std::string> words) {
  // The first word that is not a switch names the command; `help` names the one after it.
  std::optional<std::string_view> command;
  bool after_help = false;
  for (const std::string& w : words) {
    if (w == "--json") continue;
    if (w == "-V" || w == "--version" || w == "-h" || w == "--help") continue;
    if (starts_with_dash(w)) return completed_cli();  // an option it cannot place
    if (w == "help" && !after_help) {
      after_help = true;
      continue;
    }
    command = w;
    break;
  }
  // An empty name matches no command, so the top level is built with names and help texts only.
  CmdDef root = command ? defs::build_cli_for(*command) : defs::build_cli_for("");
  // An unknown word gets the whole tree, so that the error can draw on every command.
  if (command && !root.find_sub(*command)) return completed_cli();
  install_root_help_layout(root);
  add_after_help_blocks(root);
  return root;
}

// `cli.command` must hold a value, since it is dereferenced without a test; run_cli checks it on
// both paths that lead here.
int dispatch(const Cli& cli) {
  const Invocation inv{cli.json};
  // Every command's record has its handler, or this does not compile.
  return std::visit([&inv](const auto& command) { return verb_run(command, inv); }, *cli.command);
}

// A returned error can point into `root` through its path, so the tree must outlive the error.
qel::Result<Cli, argparse::ParseError> parse_cli(const CmdDef& root, std::span<const std::string> words) {
  auto matches = argparse::parse(root, words);
  if (!matches) return std::unexpected(std::move(matches.error()));
  auto cli = cli_from_matches(*matches);
  if (!cli) {
    argparse::ParseError e = std::move(cli.error());
    // Errors from reading the matches are given their path here: the root, then the matched
    // subcommand if it has a definition. Errors from the parser itself are passed on unchanged.
    e.path = {&root};
    if (const argparse::Matches* sub = matches->subcommand(); sub && sub->def()) e.path.push_back(sub->def());
    return std::unexpected(std::move(e));
  }
  return cli;
}

// Both prescans run before any parsing, so their guidance is printed in place of a parser error.
// They end with 1 and 2 respectively.
int run_cli(std::span<const std::string> args) {
  if (auto guidance = knock_flag_prescan(args)) {
    proto::oneline::emit(*guidance);
    return 1;
  }
  if (endpoint_run_prescan(args)) {
    emit_rendered_lines(endpoint_run_retired_text);
    return 2;
  }
  // Taking subspan(1) of an empty span is undefined, hence the test.
  auto words = args.empty() ? args : args.subspan(1);
  // The version alone needs no command tree: the parser would answer it with the same line.
  if (words.size() == 1 && (words[0] == "--version" || words[0] == "-V")) {
    print_stdout(std::string(defs::program_name) + " " + std::string(defs::program_version) + "\n");
    return 0;
  }
  // A command named first is parsed against a tree of that command alone: building
  // every other command's definition cost each call about half a million instructions
  // and forty fresh pages. Only a parse that yields the command is used; anything else
  // is read again against the whole tree, whose texts name the other commands.
  if (!words.empty())
    if (auto only = defs::build_cli_only(words[0]))
      if (auto quick = parse_cli(*only, words); quick && quick->command) return dispatch(*quick);
  CmdDef root = completed_cli_for(words);
  auto cli = parse_cli(root, words);
  if (!cli) return helpfmt::render_help(cli.error());
  if (!cli->command) {
    // Both ends must be terminals for the picker. With output piped, as in `qel | cat`, the help
    // is printed instead.
    if (::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1) return picker::run_picker();
    // `root` may hold only names and help texts at this point, since no command was given, so the
    // help is rendered from a fully completed tree.
    CmdDef fresh = completed_cli();
    std::string text = helpfmt::help_text({&fresh}, false);
    print_stdout(helpfmt::render_inline_markup(text, stdout_color_enabled()));
    print_stdout("\n");
    return 0;
  }
  return dispatch(*cli);
}

}  // namespace qel::cli
