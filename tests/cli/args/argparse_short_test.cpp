// One-letter forms of arguments that declare one, on a small tree of their own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/args/argparse.hpp"
#include "cli/args/helpfmt.hpp"
#include "platform/result.hpp"

namespace qel::cli::argparse {
namespace {

CmdDef short_make_tree() {
  CmdDef root;
  root.name = "qel";
  root.sub_mode = SubMode::Optional;
  root.args = {Arg::flag("quiet").short_name('q').global().help("Quiet")};
  CmdDef update;
  update.name = "update";
  update.sub_mode = SubMode::Optional;
  update.args_conflict_with_subcommands = true;
  update.args = {Arg::flag("core_only").short_name('c').help("Core only"), Arg::opt("tag").short_name('t')};
  CmdDef apply;
  apply.name = "apply";
  update.subs.push_back(apply);
  root.subs.push_back(update);
  finalize(root);
  return root;
}

const CmdDef short_tree = short_make_tree();

qel::Result<Matches, ParseError> short_run(std::vector<std::string> w) { return parse(short_tree, w); }

TEST(ArgparseShort, LetterAndLongNameAreOneArgument) {
  auto a = short_run({"update", "-c", "-t", "v1"});
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_TRUE(*a->subcommand()->take_flag("core_only"));
  EXPECT_EQ(*a->subcommand()->take_text("tag"), "v1");
  auto global = short_run({"update", "-q"});
  ASSERT_TRUE(global) << global.error().message;
  EXPECT_TRUE(*global->take_flag("quiet"));

  struct Bad {
    std::vector<std::string> words;
    ErrorKind kind;
    std::string message;
  };
  const Bad bad[] = {
      {{"update", "-c", "--core-only"}, ErrorKind::ArgumentUsedMultiple,
       "the argument '--core-only' cannot be used multiple times"},
      {{"update", "-c", "apply"}, ErrorKind::ArgumentConflict,
       "the subcommand 'apply' cannot be used with '--core-only'"},
      // Letters are given alone: no bundles, no joined values, none the tree lacks.
      {{"update", "-cq"}, ErrorKind::UnknownArgument, "unexpected argument '-cq' found"},
      {{"update", "-tv1"}, ErrorKind::UnknownArgument, "unexpected argument '-tv1' found"},
      {{"update", "-x"}, ErrorKind::UnknownArgument, "unexpected argument '-x' found"},
      {{"update", "apply", "-c"}, ErrorKind::UnknownArgument, "unexpected argument '-c' found"},
      {{"update", "-t"}, ErrorKind::NoValue, "a value is required for '--tag <TAG>' but none was supplied"},
  };
  for (const auto& b : bad) {
    auto r = short_run(b.words);
    ASSERT_FALSE(r) << b.words.back();
    EXPECT_EQ(r.error().kind, b.kind) << b.words.back();
    EXPECT_EQ(r.error().message, b.message);
  }
}

TEST(ArgparseShort, HelpShowsTheLetterBeforeTheLongName) {
  CmdPath path{&short_tree, short_tree.find_sub("update")};
  std::string h = helpfmt::help_text(path, false);
  EXPECT_NE(h.find("\n  -c, --core-only  Core only\n"), std::string::npos) << h;
  EXPECT_NE(h.find("\n  -t, --tag <TAG>\n"), std::string::npos) << h;
  EXPECT_NE(h.find("\n  -q, --quiet      Quiet\n"), std::string::npos) << h;
}

// A value name with a character beyond ASCII keeps the help column straight.
TEST(ArgparseShort, HelpColumnCountsCharactersNotBytes) {
  CmdDef root;
  root.name = "qel";
  root.args = {Arg::opt("subnet").value_name("NAME[,NAME…]").help("Subnets"), Arg::flag("all").help("All")};
  finalize(root);
  std::string h = helpfmt::help_text({&root}, false);
  EXPECT_NE(h.find("\n      --subnet <NAME[,NAME…]>  Subnets\n"), std::string::npos) << h;
  EXPECT_NE(h.find("\n      --all                    All\n"), std::string::npos) << h;
}

}  // namespace
}  // namespace qel::cli::argparse
