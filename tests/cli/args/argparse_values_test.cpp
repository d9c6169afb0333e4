// Word lists and bounded integers, on a small tree of their own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/args/argparse.hpp"
#include "cli/args/helpfmt.hpp"
#include "platform/result.hpp"

namespace qel::cli::argparse {
namespace {

CmdDef values_make_tree() {
  CmdDef root;
  root.name = "qel";
  root.sub_mode = SubMode::Optional;
  CmdDef state;
  state.name = "state";
  state.args = {Arg::pos("state", 1).required().possible_values({"busy", "idle"}),
                Arg::opt("pid").parser(u32_parser), Arg::opt("port").parser(u16_parser).help("Port")};
  root.subs.push_back(state);
  finalize(root);
  return root;
}

const CmdDef values_tree = values_make_tree();

qel::Result<Matches, ParseError> values_run(std::vector<std::string> w) { return parse(values_tree, w); }

TEST(ArgparseValues, PossibleValuesAreExactAndListed) {
  auto ok = values_run({"state", "idle"});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok->subcommand()->take_text("state"), "idle");
  for (const char* bad : {"Busy", "busy ", "", "IDLE", "bus"}) {
    auto r = values_run({"state", bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidValue);
    EXPECT_EQ(r.error().message,
              "invalid value '" + std::string(bad) + "' for '<STATE>'\n  [possible values: busy, idle]");
  }
  std::string help = helpfmt::help_text({&values_tree, values_tree.find_sub("state")}, false);
  EXPECT_NE(help.find("  <STATE>  [possible values: busy, idle]\n"), std::string::npos) << help;
}

TEST(ArgparseValues, BoundedIntegersRefuseWhatDoesNotFit) {
  struct Row {
    std::string arg;
    std::string value;
    bool ok;
    std::uint64_t want;
  };
  const Row rows[] = {
      {"--pid", "0", true, 0},         {"--pid", "4294967295", true, 4294967295u},
      {"--pid", "+42", true, 42},      {"--pid", "4294967296", false, 0},
      {"--port", "65535", true, 65535}, {"--port", "70000", false, 0},
      {"--port", "x", false, 0},       {"--port", "-1", false, 0},
  };
  for (const auto& r : rows) {
    auto m = values_run({"state", "busy", r.arg + "=" + r.value});
    ASSERT_EQ(bool(m), r.ok) << r.arg << " " << r.value;
    if (r.ok) {
      EXPECT_EQ(*m->subcommand()->take_u64(r.arg.substr(2)), r.want);
    } else {
      EXPECT_EQ(m.error().kind, ErrorKind::InvalidValue);
    }
  }
  auto big = values_run({"state", "busy", "--port", "70000"});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "invalid value '70000' for '--port <PORT>': 70000 is not in 0..=65535");
}

}  // namespace
}  // namespace qel::cli::argparse
