// Command templates: substitution, splitting, expansion, program resolution, home
// expansion, the manifest environment map and the translation binary's argv.
#include "runtime/launch/templates.hpp"
#include "support/env.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace qel::runtime;
using namespace qel::runtime::manifest;
namespace fs = std::filesystem;

namespace {

std::string missing_text(std::string_view tmpl, const TemplateValues& v) {
  auto r = substitute_placeholders(tmpl, v);
  EXPECT_FALSE(r) << *r;
  return r ? std::string() : r.error().text();
}

struct TempDir : qel::test::TempDir {
  void touch(const std::string& name) { std::ofstream(path() / name) << "x"; }
};

}  // namespace

TEST(Templates, SubstitutionFillsAndFailsWithTheWholeTemplate) {
  TemplateValues v{{"a", "1"}, {"b", "2"}, {"id", "x"}, {"nested", "{a}"}, {"empty", ""}};
  EXPECT_EQ(substitute_placeholders("{a}{b}", v).value(), "12");
  EXPECT_EQ(substitute_placeholders("x } y {a}", v).value(), "x } y 1");
  EXPECT_EQ(substitute_placeholders("<{nested}>", v).value(), "<{a}>");
  EXPECT_EQ(substitute_placeholders("{empty}", v).value(), "");
  EXPECT_EQ(missing_text("run {url", v), "no value for substitution key {url} in command: run {url");
  EXPECT_EQ(missing_text("go {abcdefghijklmnopqrstuvwxyz", v),
            "no value for substitution key {abcdefghijklmnop} in command: go {abcdefghijklmnopqrstuvwxyz");
  // Sixteen characters, not bytes.
  EXPECT_EQ(missing_text("{ééééééééééééééééé", v),
            "no value for substitution key {éééééééééééééééé} in command: {ééééééééééééééééé");
  EXPECT_EQ(missing_text("x { id }", v), "no value for substitution key { id } in command: x { id }");
  EXPECT_EQ(missing_text("{}", v), "no value for substitution key {} in command: {}");
}

TEST(Templates, SplitQuotesAndWhiteSpace) {
  struct Case {
    std::string_view tmpl;
    std::vector<std::string> args;
  } cases[] = {
      {"git clone --depth 1 \"{url}\" \"{dest}\"", {"git", "clone", "--depth", "1", "{url}", "{dest}"}},
      {"a \"\" b", {"a", "", "b"}},
      {"pre\"mid dle\"post", {"premid dlepost"}},
      {"/opt/my\\ tools/x --flag", {"/opt/my tools/x", "--flag"}},
      {"sh -c 'echo \"$HOME\" \\n'", {"sh", "-c", "echo \"$HOME\" \\n"}},
      {"a '' b", {"a", "", "b"}},
      {"\"say \\\"hi\\\" \\$x \\q\"", {"say \"hi\" $x \\q"}},
      {"it\\'s \"it's\"", {"it's", "it's"}},
      {"one \\\n two", {"one", "two"}},
      {"trailing\\", {"trailing\\"}},
      {"open 'never closed", {"open", "never closed"}},
      {"  a\t\nb\u00a0c\u3000d  ", {"a", "b", "c", "d"}},
      {"open \"never closed", {"open", "never closed"}},
      {"", {}},
      {"   ", {}},
      {"\"", {""}},
  };
  for (auto& c : cases) EXPECT_EQ(split_template(c.tmpl), c.args) << c.tmpl;
}

TEST(Templates, ExpandKeepsValuesInsideTheirArgument) {
  TemplateValues v{{"url", "https://h/r"}, {"dest", "/tmp/with space"}, {"archive", "a b.tar"}, {"e", ""}};
  EXPECT_EQ(expand_command_template("git clone --depth 1 \"{url}\" \"{dest}\"", v).value(),
            (std::vector<std::string>{"git", "clone", "--depth", "1", "https://h/r", "/tmp/with space"}));
  EXPECT_EQ(expand_command_template("tar -xf \"{archive}\" -C \"{dest}\"", v).value(),
            (std::vector<std::string>{"tar", "-xf", "a b.tar", "-C", "/tmp/with space"}));
  EXPECT_EQ(expand_command_template("x {e} y", v).value(), (std::vector<std::string>{"x", "", "y"}));
  // Quotes and blanks in a value never move the argument boundaries.
  TemplateValues tricky{{"v", "a' b\" c \\"}, {"w", "x y"}};
  EXPECT_EQ(expand_command_template("run {v} '{w}' pre{w}post", tricky).value(),
            (std::vector<std::string>{"run", "a' b\" c \\", "x y", "prex ypost"}));
  EXPECT_TRUE(expand_command_template("", v).value().empty());
  auto bad = expand_command_template("run {url} {nope}", v);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "no value for substitution key {nope} in command: run {url} {nope}");
}

TEST(Templates, KnownKeysLenient) {
  EXPECT_EQ(substitute_known_keys("{adapter_dir}/bin {adapter_name} {node} {id}", std::string("/a"), std::string("n"),
                                  std::nullopt),
            "/a/bin n {node} {id}");
  EXPECT_EQ(substitute_known_keys("x {node} {adapter_dir", std::nullopt, std::nullopt, std::string("box")),
            "x box {adapter_dir");
  EXPECT_EQ(substitute_known_keys("} {", std::string("/a"), std::nullopt, std::nullopt), "} {");
}

TEST(Templates, ContextReplacesCallerValues) {
  TemplateValues v{{"adapter_dir", "old"}, {"id", "e"}};
  template_context(v, std::string("/new"), std::nullopt);
  EXPECT_EQ(v["adapter_dir"], "/new");
  EXPECT_FALSE(v.contains("adapter_name"));
  template_context(v, std::nullopt, std::string("n"));
  EXPECT_EQ(v["adapter_name"], "n");
  EXPECT_EQ(v["adapter_dir"], "/new");
}

TEST(Templates, ErrorTexts) {
  using E = InvokeError;
  EXPECT_EQ(E{E::EmptyCommand{}}.text(), "command template produced an empty command");
  EXPECT_EQ(E{E::NoRole{"self"}}.text(), "manifest declares no [session.self] role");
  EXPECT_EQ((E{E::Spawn{qel::platform::io_error(qel::platform::IoKind::NotFound, "gone")}}.text()),
            "failed to spawn session: gone");
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    std::string_view text;
  } cases[] = {{seconds(90), "90s"},   {seconds(300), "300s"},  {milliseconds(2500), "2.5s"},
               {milliseconds(250), "250ms"}, {microseconds(1500), "1.5ms"}, {nanoseconds(1500), "1.5µs"},
               {nanoseconds(7), "7ns"},  {nanoseconds(1000000001), "1.000000001s"}, {nanoseconds(0), "0ns"}};
  for (auto& c : cases) EXPECT_EQ(duration_display(c.d), c.text);
  EXPECT_EQ((E{E::TimedOut{seconds(90), "probe x"}}.text()), "bounded invocation timed out after 90s (killed): probe x");
}

TEST(Templates, ResolveProgramAgainstTheAdapterDirectory) {
  TempDir d;
  d.touch("tool.exe");
  d.touch("run.sh");
  d.touch("lib.so.exe");
  fs::create_directories(d.path() / "sub");
  std::string dir = d.path().string();
  EXPECT_EQ(resolve_program_path("tool", dir), (d.path() / "tool.exe").string());
  EXPECT_EQ(resolve_program_path("run.sh", dir), (d.path() / "run.sh").string());
  // A name with an extension never gets ".exe".
  EXPECT_EQ(resolve_program_path("lib.so", dir), "lib.so");
  // A directory is not a program.
  EXPECT_EQ(resolve_program_path("sub", dir), "sub");
  EXPECT_EQ(resolve_program_path("sh", dir), "sh");
  EXPECT_EQ(resolve_program_path("/bin/sh", dir), "/bin/sh");
}

TEST(Templates, HomeExpansion) {
  qel::test::ScopedEnv up("USERPROFILE", std::string("C:\\Users\\u\\"));
  struct Case {
    std::string_view in, out;
  } cases[] = {{"~\\docs", "C:\\Users\\u/docs"}, {"~", "C:\\Users\\u\\"},    {"~/", "C:\\Users\\u\\"},
               {"~bob/x", "~bob/x"},               {"a/~/b", "a/~/b"},        {"", ""}};
  for (auto& c : cases) EXPECT_EQ(expand_home(c.in), c.out) << c.in;
  {
    qel::test::ScopedEnv none("USERPROFILE", std::string(""));
    qel::test::ScopedEnv home("HOME", std::string("/home/u//"));
    EXPECT_EQ(expand_home("~/x"), "/home/u/x");
    EXPECT_EQ(expand_home("~"), "/home/u//");
  }
  {
    qel::test::ScopedEnv none("USERPROFILE", std::nullopt);
    qel::test::ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(expand_home("~/x"), "~/x");
  }
}

TEST(Templates, ManifestEnvMap) {
  qel::test::ScopedEnv up("USERPROFILE", std::string("/h"));
  Manifest m;
  m.env["A_READ"] = EnvVar{EnvDirection::Read, std::string("~/a"), std::nullopt};
  m.env["B_INJECT"] = EnvVar{EnvDirection::Inject, std::string("b"), std::nullopt};
  m.env["C_CAPTURED"] = EnvVar{EnvDirection::Read, std::string("table"), std::nullopt};
  m.env["D_NONE"] = EnvVar{EnvDirection::Read, std::nullopt, std::nullopt};
  m.env["E_CALLER"] = EnvVar{EnvDirection::Read, std::string("table"), std::nullopt};
  std::map<std::string, std::string> out{{"E_CALLER", "first"}};
  manifest_env_map(out, m, {{"C_CAPTURED", "~"}, {"B_INJECT", "ignored"}});
  EXPECT_EQ(out, (std::map<std::string, std::string>{
                     {"A_READ", "/h/a"}, {"C_CAPTURED", "/h"}, {"E_CALLER", "first"}}));
}

TEST(Templates, TranslationBinaryArgs) {
  TempDir d;
  d.touch("tx.exe");
  std::string dir = d.path().string();
  IdleTranslationBinary cmd{std::string("tx --adapter {adapter_name} --dir \"{adapter_dir}\" {node}"), std::nullopt};
  EXPECT_EQ(translation_binary_args(cmd, dir, std::string("claude")).value(),
            (std::vector<std::string>{(d.path() / "tx.exe").string(), "--adapter", "claude", "--dir", dir, "{node}"}));
  // A directory with blanks or quotes in it stays one argument, quoted or not.
  IdleTranslationBinary bare{std::string("tx --dir {adapter_dir} --name '{adapter_name}'"), std::nullopt};
  EXPECT_EQ(translation_binary_args(bare, std::string("/a dir/it's"), std::string("n \"q\"")).value(),
            (std::vector<std::string>{"tx", "--dir", "/a dir/it's", "--name", "n \"q\""}));
  // Without a directory the program stays as written.
  EXPECT_EQ(translation_binary_args(cmd, std::nullopt, std::nullopt).value(),
            (std::vector<std::string>{"tx", "--adapter", "{adapter_name}", "--dir", "{adapter_dir}", "{node}"}));
  // A blank command falls back to the deprecated path.
  IdleTranslationBinary old{std::string("  \t"), std::string("tx")};
  EXPECT_EQ(translation_binary_args(old, dir, std::nullopt).value(),
            (std::vector<std::string>{(d.path() / "tx.exe").string()}));
  EXPECT_FALSE(translation_binary_args(IdleTranslationBinary{std::string(" "), std::string(" ")}, dir, std::nullopt));
  EXPECT_FALSE(translation_binary_args(IdleTranslationBinary{}, dir, std::nullopt));
  EXPECT_FALSE(translation_binary_args(IdleTranslationBinary{std::string("\"\"x"), std::nullopt}, std::nullopt,
                                       std::nullopt)
                   ->empty());
}
