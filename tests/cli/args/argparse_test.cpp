// Matching rules the group tables rely on, on a small tree of their own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/args/argparse.hpp"
#include "cli/args/helpfmt.hpp"
#include "platform/result.hpp"

namespace qel::cli::argparse {
namespace {

CmdDef command(std::string name, SubMode mode = SubMode::None, std::string help = {}) {
  CmdDef c;
  c.name = std::move(name);
  c.sub_mode = mode;
  c.help = std::move(help);
  return c;
}

CmdDef main_make_tree() {
  CmdDef root;
  root.name = "qel";
  root.version = "1.0";
  root.sub_mode = SubMode::Optional;
  root.args = {Arg::flag("json").global().help("JSON")};

  CmdDef shell = command("shell", SubMode::Required, "Shells");
  CmdDef cmd = command("cmd", SubMode::None, "Run");
  cmd.args = {Arg::pos("shell_ref", 1).required(), Arg::pos("op", 2).rest(), Arg::opt("owner")};
  shell.subs.push_back(cmd);
  root.subs.push_back(shell);

  CmdDef subnet = command("subnet", SubMode::Optional, "Subnets");
  CmdDef revoke = command("revoke", SubMode::None, "Revoke");
  revoke.args = {Arg::pos("nodes", 1).multi().required(), Arg::flag("yes")};
  subnet.subs.push_back(revoke);
  root.subs.push_back(subnet);

  CmdDef endpoint = command("endpoint", SubMode::Optional, "Endpoints");
  CmdDef access = command("access", SubMode::Optional, "Access");
  access.args = {Arg::pos("endpoint", 1), Arg::flag("node_rules").conflicts({"subnet_rules"}),
                 Arg::flag("subnet_rules")};
  CmdDef allow = command("allow", SubMode::None, "Allow");
  allow.args = {Arg::pos("node", 1).required_unless_any({"endpoint", "any_of"}), Arg::opt("endpoint"),
                Arg::opt("any_of")};
  access.subs.push_back(allow);
  endpoint.subs.push_back(access);
  root.subs.push_back(endpoint);

  CmdDef update = command("update", SubMode::Optional);
  update.args_conflict_with_subcommands = true;
  update.args = {Arg::flag("restart")};
  update.subs.push_back(command("apply"));
  root.subs.push_back(update);

  CmdDef knock = command("knock", SubMode::Optional);
  CmdDef new_code = command("new-code");
  new_code.args = {Arg::opt("subnet").multi().delimiter(',')};
  knock.subs.push_back(new_code);
  CmdDef list = command("list");
  list.args = {Arg::flag("json")};
  knock.subs.push_back(list);
  knock.args = {Arg::pos("target", 1)};
  root.subs.push_back(knock);

  CmdDef node = command("node", SubMode::Optional);
  node.aliases = {"daemon"};
  CmdDef brain = command("brain");
  brain.hidden = true;
  brain.args = {Arg::opt("generation").parser(u64_parser).default_value("0")};
  node.subs.push_back(brain);
  root.subs.push_back(node);

  finalize(root);
  return root;
}

const CmdDef main_tree = main_make_tree();

qel::Result<Matches, ParseError> main_run(std::vector<std::string> w) { return parse(main_tree, w); }

Matches& leaf(Matches& m) {
  Matches* c = &m;
  while (c->subcommand()) c = c->subcommand();
  return *c;
}

TEST(Argparse, RestPositionalSwallowsDashedWordsAfterItsFirst) {
  auto m = main_run({"shell", "cmd", "s1", "ls", "-la", "--owner", "x", "--"});
  ASSERT_TRUE(m) << m.error().message;
  auto& l = leaf(*m);
  EXPECT_EQ(l.take_texts("op"), (std::vector<std::string>{"ls", "-la", "--owner", "x", "--"}));
  EXPECT_FALSE(l.take_opt_text("owner"));
  // Before its first word a dashed word is an option; after "--" it is a value.
  auto dashed = main_run({"shell", "cmd", "s1", "-la"});
  ASSERT_FALSE(dashed);
  EXPECT_EQ(dashed.error().message, "unexpected argument '-la' found");
  auto after = main_run({"shell", "cmd", "s1", "--", "-la"});
  ASSERT_TRUE(after);
  EXPECT_EQ(leaf(*after).take_texts("op"), std::vector<std::string>{"-la"});
}

TEST(Argparse, MultiPositionalCollectsAcrossFlags) {
  auto m = main_run({"subnet", "revoke", "a", "--yes", "b", "c"});
  ASSERT_TRUE(m);
  auto& l = leaf(*m);
  EXPECT_EQ(l.take_texts("nodes"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(*l.take_flag("yes"));
}

TEST(Argparse, SubcommandNameWinsUnlessItIsAnOptionValue) {
  auto bare = main_run({"knock", "bob"});
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare->subcommand()->take_opt_text("target"), "bob");
  EXPECT_EQ(bare->subcommand()->subcommand(), nullptr);
  auto list = main_run({"knock", "list", "--json"});
  ASSERT_TRUE(list);
  auto& l = leaf(*list);
  EXPECT_EQ(l.name(), "list");
  // The local switch shadows the global one.
  EXPECT_TRUE(*l.take_flag("json"));
  EXPECT_FALSE(*list->take_flag("json"));
  // The global switch is still accepted below a command that does not shadow it.
  auto global = main_run({"knock", "bob", "--json"});
  ASSERT_TRUE(global);
  EXPECT_TRUE(*global->take_flag("json"));
  // A positional before the subcommand stays with the parent.
  auto depth = main_run({"endpoint", "access", "ep1", "allow", "n1"});
  ASSERT_TRUE(depth);
  Matches& access = *depth->subcommand()->subcommand();
  EXPECT_EQ(*access.take_opt_text("endpoint"), "ep1");
  EXPECT_EQ(*access.subcommand()->take_opt_text("node"), "n1");
  // The parent's options are not accepted below it.
  auto leak = main_run({"endpoint", "access", "allow", "n1", "--node-rules"});
  ASSERT_FALSE(leak);
  EXPECT_EQ(leak.error().message, "unexpected argument '--node-rules' found");
}

TEST(Argparse, RelationsAndDelimiters) {
  auto conflict = main_run({"endpoint", "access", "--subnet-rules", "--node-rules"});
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().kind, ErrorKind::ArgumentConflict);
  EXPECT_EQ(conflict.error().message, "the argument '--subnet-rules' cannot be used with '--node-rules'");

  auto unless_missing = main_run({"endpoint", "access", "allow"});
  ASSERT_FALSE(unless_missing);
  EXPECT_EQ(unless_missing.error().message, "the following required arguments were not provided:\n  <NODE>");
  EXPECT_TRUE(main_run({"endpoint", "access", "allow", "--any-of", "x"}));

  auto sub_conflict = main_run({"update", "--restart", "apply"});
  ASSERT_FALSE(sub_conflict);
  EXPECT_EQ(sub_conflict.error().message, "the subcommand 'apply' cannot be used with '--restart'");
  EXPECT_TRUE(main_run({"update", "--restart"}));
  EXPECT_TRUE(main_run({"update", "apply"}));

  auto codes = main_run({"knock", "new-code", "--subnet", "a,b", "--subnet=c"});
  ASSERT_TRUE(codes);
  EXPECT_EQ(leaf(*codes).take_texts("subnet"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Argparse, RequiredSubcommandAndAliases) {
  auto bare = main_run({"shell"});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().kind, ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand);
  auto with_args = main_run({"shell", "--json"});
  ASSERT_FALSE(with_args);
  EXPECT_EQ(with_args.error().kind, ErrorKind::MissingSubcommand);
  EXPECT_EQ(with_args.error().message,
            "'qel shell' requires a subcommand but one was not provided\n  [subcommands: cmd, help]");
  auto alias = main_run({"daemon", "brain", "--generation", "+7"});
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->subcommand()->name(), "node");
  EXPECT_EQ(*leaf(*alias).take_u64("generation"), 7u);
  auto dflt = main_run({"node", "brain"});
  ASSERT_TRUE(dflt);
  EXPECT_EQ(*leaf(*dflt).take_u64("generation"), 0u);
  for (const char* bad : {"-1", "", "18446744073709551616", "1.5"}) {
    auto r = main_run({"node", "brain", std::string("--generation=") + bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidValue) << bad;
  }
  auto overflow = main_run({"node", "brain", "--generation", "18446744073709551616"});
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message,
            "invalid value '18446744073709551616' for '--generation <GENERATION>': number too large to fit in target "
            "type");
  // Hidden commands match, and are not listed.
  EXPECT_EQ(helpfmt::help_text({&main_tree, main_tree.find_sub("node")}, false).find("brain"), std::string::npos);
}

TEST(Argparse, HelpSubcommandNamesAPath) {
  auto h = main_run({"help", "endpoint", "access", "allow"});
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind, ErrorKind::DisplayHelp);
  EXPECT_TRUE(h.error().long_help);
  ASSERT_EQ(h.error().path.size(), 4u);
  EXPECT_EQ(h.error().path.back()->name, "allow");
  auto nested = main_run({"endpoint", "help", "access"});
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().path.back()->name, "access");
}

TEST(Argparse, GroupGuardsAndTypeMismatch) {
  Matches empty(&main_tree);
  EXPECT_EQ(empty.take_text("shell_ref").error().message,
            "the following required argument was not provided: shell_ref");
  EXPECT_EQ(ParseError::invalid_subcommand("bogus").message, "the subcommand 'bogus' wasn't recognized");
  EXPECT_EQ(ParseError::missing_subcommand().message, "a subcommand is required but one was not provided");
  EXPECT_EXIT(
      {
        auto m = main_run({"node", "brain"});
        (void)leaf(*m).take_text("generation");
      },
      ::testing::ExitedWithCode(101), "Mismatch between definition and access of `generation`");
}

}  // namespace
}  // namespace qel::cli::argparse
