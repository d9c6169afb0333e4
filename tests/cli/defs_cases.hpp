// What the group tests share: the real command tree, argv to a parsed command line or
// to the exit code and text the command line would print.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "cli/core/commands.hpp"
#include "cli/core/dispatch.hpp"
#include "cli/args/helpfmt.hpp"

namespace qel::cli::defs_cases {

inline const argparse::CmdDef& tree() {
  static const argparse::CmdDef root = completed_cli();
  return root;
}

inline std::string joined(const std::vector<std::string>& words) {
  std::string s = "qel";
  for (const auto& w : words) s += " [" + w + "]";
  return s;
}

// The record of the top-level command `Top`, or a test failure.
template <class Top>
Top record(const std::vector<std::string>& words) {
  auto cli = parse_cli(tree(), words);
  if (!cli) {
    ADD_FAILURE() << joined(words) << ": " << cli.error().message;
    return Top{};
  }
  if (!cli->command || !std::holds_alternative<Top>(*cli->command)) {
    ADD_FAILURE() << joined(words) << ": another command was parsed";
    return Top{};
  }
  return std::get<Top>(*cli->command);
}

struct Outcome {
  int code = 0;
  std::string out;  // help text on standard output
  std::string err;  // the usage error on standard error
};

// What the command line does with words that do not make a command: help with 0,
// an error report with 2. A parse that succeeds gives code -1.
inline Outcome refusal(const std::vector<std::string>& words) {
  auto cli = parse_cli(tree(), words);
  if (cli) return {-1, "", ""};
  const auto& e = cli.error();
  if (e.is_display()) return {0, helpfmt::help_text(e.path, e.long_help) + "\n", ""};
  return {2, "", helpfmt::error_report(e)};
}

inline std::string usage_error(const std::string& message, const std::string& usage) {
  return "error: " + message + "\n\nUsage: " + usage + "\n\nFor more information, try '--help'.\n";
}

inline std::string missing(const std::string& args) {
  return "the following required arguments were not provided:\n  " + args;
}

struct Refusal {
  std::vector<std::string> argv;
  std::string message;
  std::string usage;
};

inline void expect_refusals(const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.argv));
    Outcome o = refusal(c.argv);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.err, usage_error(c.message, c.usage));
  }
}

}  // namespace qel::cli::defs_cases
