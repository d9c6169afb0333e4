// Every command line of README.md, typed as it stands: the lines are read out of the
// README's code blocks, each is run through the shell on a temporary state home (one
// node: the quick start, a shell, the picker, an endpoint's role, name and removal, the
// web pages, adapter services; two nodes: the "Two machines" section and its
// walkthrough, on two state homes of this machine labelled nodeA and nodeB), and each
// step's exit code and key output are checked. A README line that no
// step runs and the short skip list does not name fails the coverage test, and so
// does a step whose line the README no longer holds.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "client/update/selfupdate.hpp"
#include "e2e/e2e_home.hpp"
#include "e2e/mesh/two_machines.hpp"
#include "e2e/pty_reader.hpp"
#include "proto/totp.hpp"
#include "store/trust/subnet.hpp"
#include "support/regex.hpp"
#include "wire/files/release_records.hpp"

namespace qel::e2e::readme {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path repo_root() { return fs::path(QEL_TEST_FIXTURES).parent_path().parent_path().parent_path(); }

// One command line of the README: the prompt it carries in a walkthrough ("a" or "b",
// empty elsewhere) and the command as typed, its trailing comment cut off.
struct Line {
  std::string prompt;
  std::string text;
  int at = 0;
  std::string key() const { return prompt.empty() ? text : prompt + "$ " + text; }
};

bool is_command(const std::string& t) {
  return t == "qel" || t.starts_with("qel ") || t.starts_with("scripts/") ||
         qel::test::contains_match(t, " \\| ([A-Z_]+=[^ ]+ )*qel ") ||
         qel::test::contains_match(t, "^([A-Z_]+=[^ ]+ )+qel ");
}

// The command lines of the README's code blocks (indented by four spaces, or fenced). In
// a block whose commands carry a prompt, the other lines are what they print; elsewhere
// a line is a command when it starts like one, so a block of output is no command.
std::vector<Line> commands_of(const std::string& readme) {
  std::vector<Line> out;
  std::vector<std::pair<int, std::string>> block;
  auto flush = [&] {
    const bool prompted = std::any_of(block.begin(), block.end(), [](const auto& l) {
      return l.second.starts_with("a$ ") || l.second.starts_with("b$ ");
    });
    for (auto [at, row] : block) {
      Line l;
      l.at = at;
      if (prompted) {
        if (!row.starts_with("a$ ") && !row.starts_with("b$ ")) continue;
        l.prompt = row.substr(0, 1);
        row = row.substr(3);
      }
      if (auto hash = row.find("  #"); hash != std::string::npos) row.resize(hash);
      while (!row.empty() && row.back() == ' ') row.pop_back();
      if (row.empty() || row.front() == ' ' || row.front() == '#') continue;
      if (!prompted && !is_command(row)) continue;
      l.text = row;
      out.push_back(l);
    }
    block.clear();
  };
  std::istringstream in(readme);
  std::string row;
  bool fenced = false;
  for (int at = 1; std::getline(in, row); ++at) {
    if (row.starts_with("```")) {
      if (fenced) flush();
      fenced = !fenced;
      continue;
    }
    if (fenced) {
      block.emplace_back(at, row);
    } else if (row.starts_with("    ")) {
      block.emplace_back(at, row.substr(4));
    } else if (!row.empty()) {
      flush();
    }
  }
  flush();
  return out;
}

std::vector<Line> readme_commands() { return commands_of(qel::test::slurp(repo_root() / "README.md")); }

// README lines no test here runs, each with the reason.
const std::map<std::string, std::string>& skipped() {
  static const std::map<std::string, std::string> s = {
      {"scripts/run ARGS...", "installs packages and builds the tree the tests run from"},
      {"scripts/test", "builds and runs the whole suite, this test among it"},
      {"scripts/build", "builds the tree the tests run from"},
      {"QEL_HOME=~/qel-a qel node run", "a foreground daemon that runs until stopped; the two-node fixture starts "
                                        "its daemons with node run on homes of its own"},
      {"QEL_HOME=~/qel-b QEL_DOCS_PORT=5475 qel node run", "the same, the second home's docs port beside it"},
      {"echo 'deploy on friday' | QEL_AGENT_ID=alpha qel send beta@nodeB --seal",
       "the ceremony reads the subnet code typed at the attached operator's terminal; "
       "seal_cross_node_test sends as alpha the same way and types the code through tmux"},
      {"qel docs", "opens a browser on the machine the test runs on; qel docs url, next, prints the address it opens"},
  };
  return s;
}

enum class Kind : std::uint8_t {
  Run,     // through the shell, output captured
  Attach,  // on a terminal of its own, detached with Ctrl+B d once `shows` has appeared
  Hook,    // run by the fixture itself (a ceremony on a terminal)
};
enum class Where : std::uint8_t { Work, Repo };

struct Step {
  std::string prompt;  // the README's prompt, as in Line
  std::string text;    // the README line, exactly
  int code = 0;
  std::string shows;   // a pattern the output (stdout then stderr) contains
  Kind kind = Kind::Run;
  Where where = Where::Work;
  bool until = false;                // run again (bounded) until it shows `shows`
  std::vector<std::string> also{};   // other README lines this one stands for
  std::string capture{};             // a pattern whose first group becomes the value of `as`
  std::vector<std::string> as{};     // README sample values replaced by that group from then on
  std::string on{};                  // the node that runs it, when the README gives no prompt
  // Attach: what is typed on its terminal as each text appears, before `shows`.
  std::vector<std::pair<std::string, std::string>> keys{};
  std::string key() const { return prompt.empty() ? text : prompt + "$ " + text; }
};

// The quick start, a shell, the picker, an endpoint's role, name and removal, the web
// pages and adapter services, in the README's order, on one node.
std::vector<Step> one_node_steps() {
  const std::string run = "ENDPOINT_RUN:alpha adapter=standin session=[^ ]+ pid=[0-9]+\n"
                          "ENDPOINT_RUN_STARTED:alpha \\(attach with qel rc alpha\\)\n";
  return {
      {"", "qel adapter add tests/e2e/fixtures/standin", 0, "ADAPTER_ADD:standin:Harness:Copy \\(registered\\)\n",
       Kind::Run, Where::Repo},
      {"", "qel adapter add adapters/bash", 0, "ADAPTER_ADD:bash:Shell:Copy \\(registered\\)\n", Kind::Run,
       Where::Repo},
      {"", "qel adapter list", 0,
       "^bash: Shell Copy active \\(from [^\n]+/adapters/bash\\)\n"
       "standin: Harness Copy active \\(from [^\n]+/tests/e2e/fixtures/standin\\)\n$"},
      {"", "qel endpoint create alpha", 0, "ENDPOINT_CREATED:alpha adapter=standin \\("},
      {"", "qel endpoint start alpha", 0, run},
      {"", "qel rc alpha", 0, "READY:alpha", Kind::Attach},
      {"", "qel go alpha", 0, "READY:alpha", Kind::Attach},
      {"", "qel endpoint list", 0, "alpha  (-|work/)  live_agent  ONLINE - HARNESS ONLY\n", Kind::Run, Where::Work,
       true},
      {"", "qel --json endpoint list", 0, "\"id\": \"alpha\",\n      \"state\": \"live_agent\""},
      {"", "qel node status", 0, "^daemon: running \\(pid [0-9]+\\)\n(.*\n)*local endpoints:\n  alpha "},
      {"", "qel endpoint suspend alpha", 0, "SUSPENDED:alpha \\(active -> suspended\\)\n"},
      {"", "qel endpoint wake alpha", 0, "WOKE:alpha \\(suspended -> active\\)\n"},
      {"", "qel endpoint stop alpha", 0, "STOPPED:alpha \\("},
      {"", "qel endpoint resume alpha", 0, run},
      {"", "qel endpoint stop alpha", 0, "STOPPED:alpha \\("},
      {"", "qel endpoint start alpha", 0, run},
      {"", "qel endpoint auto-start alpha", 0, "ENDPOINT_AUTOSTART_SAVED:alpha adapter=standin\n"},
      {"", "qel node stop", 3, "DAEMON_STOP_REFUSED: the daemon is hosting 1 live session\\(s\\) that stopping would "
                               "kill: alpha\\. "},
      {"", "qel node stop --force", 0, "DAEMON_STOPPED\n"},
      {"", "qel node start", 0, "DAEMON_STARTED\n"},
      {"", "qel endpoint auto-start alpha --off", 0, "ENDPOINT_AUTOSTART_CLEARED:alpha\n"},
      // alpha came back with the start; its listener takes the line.
      {"", "echo hello | qel send alpha", 0, "SENT:alpha\n", Kind::Run, Where::Work, true},
      {"", "qel api poll alpha --token \"$(cat \"${QEL_HOME:-$HOME/.local/share/qel-core}/vunery/alpha/api.token\")\"",
       0, ""},
      {"", "qel shell spawn bash --owner alpha", 0,
       "SHELL_SPAWNED:bash-0 owner=alpha pid=[0-9]+ status=offline \\(online at bind\\)\n"},
      {"", "qel shell list --owner alpha", 0, "bash-0 \\(bash\\), online\n", Kind::Run, Where::Work, true},
      {"", "qel shell send bash-0 \"hello\" --owner alpha", 0, "SHELL_SENT:bash-0 text \\(1 frame\\(s\\) via stdin\\)\n"},
      {"", "qel shell cmd --owner alpha bash-0 run \"make test\"", 0,
       "SHELL_SENT:bash-0 op=run \\(1 frame\\(s\\) via stdin\\)\n"},
      {"", "qel rc alpha/shells/bash-0 --view", 0, "BOUND_SHELL:bash-0 owner=alpha status=online", Kind::Attach},
      {"", "qel shell teardown bash-0 --owner alpha", 0, "SHELL_TORNDOWN:bash-0 \\(slot \\+ alias freed\\)\n"},
      // alpha is the picker's first row; Enter picks it, Enter again takes "Attach now".
      {.prompt = "",
       .text = "qel",
       .shows = "READY:alpha",
       .kind = Kind::Attach,
       .keys = {{"Available endpoints:", "\r"}, {"Confirm selection", "\r"}}},
      {"", "qel endpoint role --id alpha", 0,
       "\\(no role set for alpha \u2014 author one with: qel endpoint role --overwrite <file>\\)\n"},
      {"", "echo 'Reviews pull requests' | qel endpoint role --id alpha --overwrite /dev/stdin", 0,
       "ROLE_SET:alpha \\(21 bytes\\)\n"},
      {"", "qel endpoint role --id alpha", 0, "^Reviews pull requests"},
      {"", "qel endpoint create scratch", 0, "ENDPOINT_CREATED:scratch adapter=standin \\("},
      {"", "qel endpoint rename scratch notes", 0, "RENAMED:notes\n"},
      {"", "qel endpoint purge notes --yes", 0, "PURGED:notes\n"},
      // The docs listener comes up after the daemon's network.
      {"", "qel docs url", 0, "^http://localhost:[0-9]+/[^/\n]+/docs/\n$", Kind::Run, Where::Work, true},
      {"", "qel serve add README.md --as readme", 0,
       "/README\\.md -> http://localhost:[0-9]+/[^/\n]+/f/readme \\[[0-9a-f-]+\\]\n", Kind::Run, Where::Repo},
      {"", "qel serve list", 0, "/README\\.md -> http://localhost:[0-9]+/[^/\n]+/f/readme \\["},
      {"", "qel serve rm readme", 0, "REMOVED: readme \\[[0-9a-f-]+\\] \\(source retained\\)\n"},
      {"", "qel adapter service list", 0, "^no registered adapter declares a service\n$"},
      {"", "qel adapter service status bash", 1, "ADAPTER_SERVICE_UNKNOWN:bash: no registered adapter declares this service"},
  };
}

// The "Two machines" section: its walkthrough, A first, then the lines that reach across;
// the revoke, which shuts B out, comes last.
std::vector<Step> two_node_steps() {
  const std::string beta = "beta@nodeB";
  return {
      {"a", "qel subnet create lab --open", 0, "", Kind::Hook, Where::Work, false, {"qel subnet create lab --open"}},
      {"", "qel subnet show-code lab", 0, "[0-9]{6}", Kind::Run, Where::Work, false, {}, "([0-9]{6})",
       {"192208", "NNNNNN"}, "a"},
      {"b", "qel subnet join lab --code 192208", 0, "^JOINED SUBNET: lab\n", Kind::Run, Where::Work, false,
       {"qel subnet join lab --code NNNNNN"}},
      {"b", "qel subnet status lab", 0, "lab     2      [0-9]+ +open", Kind::Run, Where::Work, true,
       {"qel subnet status lab"}},
      {"b", "qel adapter add tests/e2e/fixtures/standin", 0, "ADAPTER_ADD:standin:Harness:Copy \\(registered\\)\n",
       Kind::Run, Where::Repo},
      {"b", "qel endpoint create beta", 0, "ENDPOINT_CREATED:beta adapter=standin \\("},
      {"b", "qel endpoint start beta", 0, "ENDPOINT_RUN_STARTED:beta \\(attach with qel rc beta\\)\n"},
      {"a", "qel endpoint list", 0, "nodeB \\([0-9a-f]{8}\u2026\\)\n  Shared subnets: lab\n  \u25a0 beta  [^ ]+  live_agent  ONLINE\n", Kind::Run,
       Where::Work, true, {"qel endpoint list"}},
      {"a", "echo 'hello from A' | qel send " + beta, 0, "SENT\\(WAN\\):beta@nodeB\n"},
      {"", "echo hello | qel send " + beta, 0, "SENT\\(WAN\\):beta@nodeB\n", Kind::Run, Where::Work, false,
       {}, "", {}, "a"},
      {"a", "qel rc " + beta, 0, "READY:beta", Kind::Attach, Where::Work, false, {"qel rc " + beta}},
      {"", "qel endpoint suspend " + beta, 0, "SUSPENDED:beta@nodeB \\(Suspended\\) at nodeB\n", Kind::Run, Where::Work,
       false, {}, "", {}, "a"},
      {"", "qel endpoint wake " + beta, 0, "WOKE:beta@nodeB \\(Active\\) at nodeB\n", Kind::Run, Where::Work, false, {}, "",
       {}, "a"},
      {"a", "qel knock " + beta + " --send-receive", 0, "knocked on beta@nodeB at nodeB \\("},
      {"b", "qel knock list --for beta", 0, "waiting for beta:\n  k-[0-9a-f]+  [0-9a-f]{8}(\u2026|[0-9a-f]{56}) wants MSG", Kind::Run,
       Where::Work, true, {}, "(k-[0-9a-f]+)", {"k-531f299e3f6f"}},
      {"b", "qel knock approve k-531f299e3f6f --approve-requested", 0, "approved \u2014 granted MSG\n"},
      {"a", "qel endpoint digest " + beta, 0,
       "\\+ \\[vun_message\\] <EVENT type=\"msg\" from=\"cli@nodeA\" [^>]*>hello from A</EVENT>\n(.*\n)*"
       "DIGEST:beta@nodeB version=[0-9]+\n"},
      {"b", "qel notif list", 0, "\tqel-update\tA qel-core update \\(release 7\\) is available\\.\n(.*\n)*NOTIFS:[0-9]+\n", Kind::Run, Where::Work, true},
      {"b", "qel endpoint fork beta beta-review", 0,
       "FORKED:beta -> beta-review \\(home=lab, copied-then-independent\\)\n"},
      {"b", "qel endpoint start beta-review", 0,
       "ENDPOINT_RUN_STARTED:beta-review \\(attach with qel rc beta-review\\)\n"},
      {"a", "qel endpoint fork " + beta + " gamma", 0,
       "FORKED:beta@nodeB -> gamma on nodeB \\(home=lab, copied-then-independent\\)\n"},
      {"a", "qel subnet revoke nodeB", 0, "", Kind::Hook},
      {"a", "qel subnet status lab", 0, "lab     1      [0-9]+ +open"},
  };
}

// Each value the README shows by a sample (a code, a knock id) replaced by the live one.
std::string typed(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [sample, live] : values)
    for (auto at = text.find(sample); at != std::string::npos; at = text.find(sample, at + live.size()))
      text.replace(at, sample.size(), live);
  return text;
}

// The README's line as a user types it, through the shell, in `env` from `cwd`.
Ran type_line(const std::string& line, const std::map<std::string, std::string>& env, const fs::path& cwd) {
  platform::SpawnOptions o = command({"/bin/sh", "-c", line});
  o.env = env;
  o.env_remove = session_vars();
  o.cwd = cwd.string();
  return run_child(o, {std::nullopt, true, true}, 90s);
}

// The line on a terminal of its own: `keys` typed as their texts appear, then once it
// shows `shows`, Ctrl+B d detaches it.
Ran attach_line(const std::string& line, const std::map<std::string, std::string>& env, const fs::path& cwd,
                const std::string& shows, const std::vector<std::pair<std::string, std::string>>& keys = {}) {
  platform::SpawnOptions o = command({"/bin/sh", "-c", line});
  o.env = env;
  // The picker draws only on a terminal of a known type, whatever this test runs under.
  o.env["TERM"] = "xterm";
  o.env_remove = session_vars();
  o.cwd = cwd.string();
  Ran r;
  auto p = platform::spawn_pty(o, 40, 120);
  if (!p) {
    r.trouble = p.error().error.text;
    return r;
  }
  PtyReader term(std::move(*p));
  for (const auto& [text, typed] : keys) {
    if (!term.seen(text)) r.trouble += " never showed " + text;
    term.type(typed);
  }
  if (!term.seen(shows)) r.trouble += " never showed " + shows;
  term.type("\x02" "d");
  r.code = term.finish(30s);
  r.out = term.output();
  return r;
}

TEST(ReadmeCommands, EveryLineIsRunOrSkippedWithAReason) {
  const auto lines = readme_commands();
  ASSERT_GT(lines.size(), 40u) << "the README's code blocks were not found";
  std::set<std::string> ran;
  for (const auto& steps : {one_node_steps(), two_node_steps()})
    for (const auto& s : steps) {
      ran.insert(s.key());
      for (const auto& a : s.also) ran.insert(a);
    }
  std::set<std::string> in_readme;
  for (const auto& l : lines) {
    in_readme.insert(l.key());
    EXPECT_TRUE(ran.contains(l.key()) || skipped().contains(l.key()))
        << "README.md:" << l.at << ": `" << l.key() << "` is neither run nor skipped";
  }
  for (const auto& k : ran) EXPECT_TRUE(in_readme.contains(k)) << "the README no longer holds `" << k << "`";
  for (const auto& [k, why] : skipped()) EXPECT_TRUE(in_readme.contains(k)) << "skipped, not in the README: " << k;
}

// The parser itself: prompts, comments, blocks of output and fenced blocks.
TEST(ReadmeCommands, TheParserTellsCommandsFromOutput) {
  const std::string text =
      "Prose `qel not-a-block`.\n\n"
      "    qel one --x        # a comment\n"
      "                       # (a comment line)\n"
      "    echo hi | qel two\n"
      "    VAR=1 qel three\n"
      "    echo hi | VAR=1 qel seven\n\n"
      "Prose.\n\n"
      "    NO_SEED_HOLDER:lab: printed text\n"
      "    - a bullet of it\n\n"
      "Prose.\n\n"
      "    a$ qel four\n"
      "    ...\n"
      "    qel printed by four\n"
      "\n"
      "    b$ echo x | qel five\n"
      "Prose.\n"
      "```\nqel six <arg>\nqel\n```\n";
  std::vector<std::string> got;
  for (const auto& l : commands_of(text)) got.push_back(l.key() + " @" + std::to_string(l.at));
  EXPECT_EQ(got, (std::vector<std::string>{"qel one --x @3", "echo hi | qel two @5", "VAR=1 qel three @6",
                                           "echo hi | VAR=1 qel seven @7", "a$ qel four @16",
                                           "b$ echo x | qel five @20", "qel six <arg> @23", "qel @24"}));
}

// A step's result against what it should show; the transcript names where it went wrong.
void check(const Step& s, const Ran& r, const std::string& transcript) {
  EXPECT_EQ(r.trouble, "") << s.key() << transcript;
  EXPECT_EQ(r.code, s.code) << s.key() << "\n" << r.out << r.err << transcript;
  if (!s.shows.empty()) {
    EXPECT_TRUE(qel::test::contains_match(r.out + r.err, s.shows))
        << s.key() << ": shows no /" << s.shows << "/\n" << r.out << r.err << transcript;
  }
  if (s.kind == Kind::Attach) {
    EXPECT_NE(r.out.find("[detached \u2014 '"), std::string::npos) << s.key() << "\n" << r.out << transcript;
  }
}

class ReadmeOneNode : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t_.made());
    fs::create_directories(work_);
  }
  void TearDown() override {
    // What the daemon said is where a failed step is traced.
    if (HasFailure()) std::cerr << t_.daemon_log_tail();
    (void)type_line("qel node stop --force", env(), work_);
    t_.sweep();
  }
  // A loopback port free now, for the daemon's docs listener.
  static std::uint16_t free_tcp_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    std::uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
  }
  const std::uint16_t docs_port_ = free_tcp_port();
  std::map<std::string, std::string> env() const {
    auto e = t_.env();
    e["NO_COLOR"] = "1";
    e["PATH"] = path_with_qel_first();
    // A docs port of its own: the suite's other daemons may hold 5474.
    e["QEL_DOCS_PORT"] = std::to_string(docs_port_);
    return e;
  }
  Ran step(const Step& s) {
    const fs::path cwd = s.where == Where::Repo ? repo_root() : work_;
    if (s.kind == Kind::Attach) {
      auto r = attach_line(s.text, env(), cwd, s.shows, s.keys);
      // The daemon notes a controller's leaving in the record within a moment, before
      // a user's next command could ask it.
      if (!eventually([&] { return slurp(t_.home / "vunery/alpha/info.json").find("\"controlled\":true") ==
                                   std::string::npos; }, 10s))
        r.trouble += " alpha still noted as controlled";
      return r;
    }
    Ran r;
    auto once = [&] {
      r = type_line(s.text, env(), cwd);
      return r.code == s.code && qel::test::contains_match(r.out + r.err, s.shows);
    };
    if (s.until)
      (void)eventually(once, 60s, 250ms);
    else
      (void)once();
    return r;
  }

  TempHome t_{"qel-readme"};
  const fs::path work_ = t_.root / "work";
};

TEST_F(ReadmeOneNode, TheQuickStartAShellAndServicesRunAsTyped) {
  std::string transcript = "\n--- transcript\n";
  for (const auto& s : one_node_steps()) {
    auto r = step(s);
    transcript += "$ " + s.text + "\n" + r.out + r.err + "[exit " + std::to_string(r.code) + "]\n";
    check(s, r, transcript);
    if (r.code != s.code) break;
  }
}

class ReadmeTwoNodes : public TwoMachines {
 protected:
  // B registers its harness adapter itself, as the README has it.
  ReadmeTwoNodes() : TwoMachines(machines_options(false)) {
    a_.label = "nodeA";
    b_.label = "nodeB";
  }
  std::map<std::string, std::string> env(const Node& n) const {
    auto e = n.env();
    e["NO_COLOR"] = "1";
    e["PATH"] = path_with_qel_first();
    return e;
  }
  const Node& node(const std::string& name) const { return name == "b" ? b_ : a_; }

  // `qel subnet revoke nodeB` on A's terminal: the current code of lab's admin key (the
  // one A's user scanned when A made lab, which A keeps), then that of the replacement
  // key it shows.
  void revoke_b() {
    auto lab = store::subnet::read_store_at(identity(a_) / "subnet.json");
    ASSERT_EQ(lab.subnets.size(), 1u);
    auto admin = lab.subnets[0].admin_seed();
    ASSERT_TRUE(admin);
    auto o = a_.command({"subnet", "revoke", "nodeB"});
    o.env["NO_COLOR"] = "1";
    auto p = platform::spawn_pty(o, 50, 200);
    ASSERT_TRUE(p);
    PtyReader term(std::move(*p));
    ASSERT_TRUE(term.seen("Esc cancels): ")) << term.output();
    const std::size_t proven = term.output().size();
    term.type(proto::totp::current_code(*admin, platform::clock::now_ms() / 1000) + "\r");
    ASSERT_TRUE(term.seen("--- ADMIN KEY (rotation) ---", proven)) << term.output();
    const std::size_t shown = term.output().find("--- ADMIN KEY (rotation) ---", proven);
    ASSERT_TRUE(term.seen("Esc cancels): ", shown)) << term.output();
    auto next = secret_of(term.output(), shown);
    ASSERT_TRUE(next) << term.output();
    term.type(proto::totp::current_code(*next, platform::clock::now_ms() / 1000) + "\r");
    EXPECT_EQ(term.finish(), 0) << term.output();
    EXPECT_NE(term.output().find("REVOKED:1 node(s); rotation of BOTH seeds scheduled for [lab]"), std::string::npos)
        << term.output();
    std::lock_guard lock(transcript_mu_);
    transcript_ += "a$ qel subnet revoke nodeB\n" + term.output() + "\n";
  }

  // A newer signed release staged on A, as `qel update fetch` leaves one.
  void stage_release_on_a() {
    ASSERT_TRUE(stage_newer_release(a_.home, key_, std::string(70000, 'q')));
  }

  Ran step(const Step& s, const std::map<std::string, std::string>& values) {
    const Node& n = node(s.prompt.empty() ? s.on : s.prompt);
    const fs::path cwd = s.where == Where::Repo ? repo_root() : dir_.path();
    const std::string line = typed(s.text, values);
    if (s.kind == Kind::Attach) return attach_line(line, env(n), cwd, s.shows, s.keys);
    Ran r;
    auto once = [&] {
      r = type_line(line, env(n), cwd);
      return r.code == s.code && qel::test::contains_match(r.out + r.err, s.shows);
    };
    if (s.until)
      (void)eventually(once, 90s, 500ms);
    else
      (void)once();
    return r;
  }
};

TEST_F(ReadmeTwoNodes, TheWalkthroughRunsAsTyped) {
  std::map<std::string, std::string> values;
  for (const auto& s : two_node_steps()) {
    if (s.kind == Kind::Hook) {
      if (s.text.starts_with("qel subnet create"))
        ASSERT_NO_FATAL_FAILURE(create_lab());
      else
        ASSERT_NO_FATAL_FAILURE(revoke_b());
      continue;
    }
    if (s.text == "qel notif list") {
      ASSERT_NO_FATAL_FAILURE(stage_release_on_a());
    }
    Ran r = step(s, values);
    // A member code that rotated between its showing and the join is shown again.
    for (int tries = 0; s.text.starts_with("qel subnet join") && r.code != 0 && tries < 3; ++tries) {
      auto shown = step(two_node_steps()[1], values);
      if (auto code = qel::test::first_capture(shown.out, "([0-9]{6})")) values["192208"] = *code;
      r = step(s, values);
    }
    {
      std::lock_guard lock(transcript_mu_);
      transcript_ += (s.prompt.empty() ? s.on : s.prompt) + "$ " + typed(s.text, values) + "\n" + r.out + r.err +
                     "[exit " + std::to_string(r.code) + "]\n";
    }
    check(s, r, said());
    if (r.code != s.code) break;
    if (!s.capture.empty()) {
      if (auto v = qel::test::first_capture(r.out + r.err, s.capture))
        for (const auto& sample : s.as) values[sample] = *v;
    }
  }
}

}  // namespace qel::e2e::readme
