// The retired forms refused before parsing, and the knock decisions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/core/dispatch.hpp"
#include "cli/route/knock_route.hpp"

namespace qel::cli {
namespace {

std::vector<std::string> argv(std::initializer_list<const char*> words) {
  std::vector<std::string> v{"qel"};
  for (const char* w : words) v.emplace_back(w);
  return v;
}

TEST(KnockPrescan, RetiredFlags) {
  EXPECT_FALSE(knock_flag_prescan(argv({"knock", "bob", "--monic", "--mutual"})));
  EXPECT_FALSE(knock_flag_prescan(argv({"knock", "send", "bob", "--", "--mutual"})));
  EXPECT_FALSE(knock_flag_prescan(argv({"send", "bob", "--mutual"})));
  EXPECT_FALSE(knock_flag_prescan(argv({"knock"})));
  EXPECT_EQ(*knock_flag_prescan(argv({"knock", "new-code", "--one-way"})),
            "KNOCK_FLAG_RETIRED: `qel knock new-code` no longer takes --one-way (retired 2026-08-04, releases#144) — "
            "an approval and a mint declare no directionality at all — accepting is your own side's act. To reach "
            "them back, knock back: `qel knock <them> --send-receive`. Nothing was done");
  EXPECT_EQ(*knock_flag_prescan(argv({"knock", "bob", "--for", "x", "--mutual"})),
            "KNOCK_FLAG_RETIRED: `qel knock` no longer takes --mutual (retired 2026-08-04, releases#144) — say "
            "--send-receive. Nothing was done");
  EXPECT_EQ(*knock_flag_prescan(argv({"knock", "send", "bob", "--one-way"})),
            "KNOCK_FLAG_RETIRED: `qel knock send` no longer takes --one-way (retired 2026-08-04, releases#144) — say "
            "--send-only. Nothing was done");
}

TEST(EndpointRunPrescan, Forms) {
  EXPECT_TRUE(endpoint_run_prescan(argv({"--json", "endpoint", "--all", "run", "x"})));
  EXPECT_TRUE(endpoint_run_prescan(argv({"endpoint", "run"})));
  EXPECT_FALSE(endpoint_run_prescan(argv({"endpoint", "--", "run"})));
  EXPECT_FALSE(endpoint_run_prescan(argv({"--", "endpoint", "run"})));
  EXPECT_FALSE(endpoint_run_prescan(argv({"endpoint", "runner"})));
  EXPECT_FALSE(endpoint_run_prescan(argv({"endpoint"})));
  EXPECT_FALSE(endpoint_run_prescan(argv({"", "endpoint", "run"})));
}

TEST(KnockTarget, BareFormsAndRefusals) {
  Knock none;
  EXPECT_EQ(cmd_knock_target(none).error(),
            "KNOCK_NO_TARGET: name the endpoint to knock (`qel knock <target>`), or pick a subcommand — `send`, "
            "`list`, `approve`, `deny`, `new-code`, `redeem`");
  Knock flags_only;
  flags_only.send_only = true;
  EXPECT_FALSE(cmd_knock_target(flags_only));
  Knock bare;
  bare.target = "bob";
  bare.send_receive = true;
  auto send = cmd_knock_target(bare);
  ASSERT_TRUE(send);
  EXPECT_EQ(std::get<KnockBareSend>(*send).target, "bob");
  Knock both;
  both.command = KnockCommand{KnockList{}};
  both.surfaces = "MSG";
  EXPECT_EQ(cmd_knock_target(both).error(),
            "KNOCK_BARE_ARGS_WITH_SUBCOMMAND: a target and `--surfaces`/`--for`/`--send-only`/`--send-receive` "
            "belong to the bare `qel knock <target>` form. `qel knock list` takes its own arguments after the "
            "subcommand name; nothing was done");
  both.surfaces.reset();
  EXPECT_TRUE(std::holds_alternative<KnockCommand>(*cmd_knock_target(both)));
  EXPECT_TRUE(knock_has_subcommand("new-code"));
  EXPECT_FALSE(knock_has_subcommand("bob"));
}

}  // namespace
}  // namespace qel::cli
