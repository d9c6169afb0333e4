/*
 * Checks the firewall code at two levels. The first tests feed ruleset text to the verdict
 * functions and compare verdicts, command texts and address scopes in memory. The `FirewallNetns`
 * tests make a network namespace, point nft into it through a command prefix, change its ruleset
 * and query it again. The prefix and the elevation override are shared by the whole process, so
 * `SetUp` sets them and `TearDown` must clear them. Where a check must not write, the test
 * compares the ruleset listing from before and after it.
 */
#include "client/firewall.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/fd.hpp"
#include "support/env.hpp"
#include "support/wait.hpp"

namespace qel::client {
namespace {

using store::InboundVerdict;
namespace io = firewall::install_outcome;

// A ruleset document as `nft -j list ruleset` prints it, from its objects.
std::string ruleset(const std::string& objects) {
  // The metainfo object always comes first, so an empty `objects` still gives a valid array and
  // needs no comma.
  return R"({"nftables": [{"metainfo": {"version": "1.0.6", "json_schema_version": 1}})" +
         (objects.empty() ? std::string() : ", " + objects) + "]}";
}
// The table and its chain are two array elements in one string, without brackets, so the text is
// valid only inside `ruleset`. The chain has no rules, which leaves its drop policy to decide.
const std::string kDropInput =
    R"({"table": {"family": "inet", "name": "fw", "handle": 1}}, )"
    R"({"chain": {"family": "inet", "table": "fw", "name": "input", "handle": 1, "type": "filter", "hook": "input", "prio": 0, "policy": "drop"}})";
// `match` must end in a comma, as the result of `udp_port` does, because the accept is appended
// directly behind it.
std::string qel_rule(const std::string& match) {
  return R"({"rule": {"family": "inet", "table": "qel-core", "chain": "inbound-udp", "handle": 3, "comment": "qel-core inbound UDP", "expr": [)" +
         match + R"({"accept": null}]}})";
}
// The trailing comma belongs to the result: this is a prefix for a further expression, not a
// complete list.
std::string udp_port(int port) {
  return R"({"match": {"op": "==", "left": {"payload": {"protocol": "udp", "field": "dport"}}, "right": )" +
         std::to_string(port) + "}}, ";
}

// Covers the way from listing text to verdict, including the exact wording and the shell command
// that a user is shown.
TEST(Firewall, UdpVerdictsReadFromTheRuleset) {
  // blocked("ip f", "in", "rule handle 2") expects "nftables (table ip f, chain in, rule handle
  // 2)" and a command starting "nft insert rule ip f in". Inserting puts the accept at the head of
  // the chain, before the rule that drops; appended, it would come too late. The tail after # is a
  // comment to the shell, so the whole line can be pasted.
  auto blocked = [](const std::string& table, const std::string& chain, const std::string& where) {
    return InboundVerdict{InboundVerdict::Blocked{"nftables (table " + table + ", chain " + chain + ", " + where + ")",
                                                  "nft insert rule " + table + " " + chain +
                                                      " udp dport 4433 accept   # run elevated"}};
  };
  // An absent `listing` stands for nft giving no ruleset, which is a different input from text
  // that cannot be parsed.
  struct Case {
    const char* what;
    std::optional<std::string> listing;
    InboundVerdict want;  // for unknown, only the tag: its reason must say something
  };
  // The expected command names every chain that drops the port, joined with && so that a failed
  // insert stops the rest. The chain name in; x's is expected as 'in; x'\''s': the quoting closes,
  // adds an escaped apostrophe and opens again, so the shell passes one word. A drop on the
  // forward hook counts for nothing, since datagrams for the daemon arrive by the input hook.
  const Case cases[] = {
      {"nft unavailable", std::nullopt, InboundVerdict::Unknown{}},
      {"unreadable output", std::string("not json"), InboundVerdict::Unknown{}},
      {"no ruleset: nothing blocks", ruleset(""), InboundVerdict::Ok{}},
      {"input filtered, no rule", ruleset(kDropInput), blocked("inet fw", "input", "drop policy")},
      // The drop of the other table is final whatever qel's own table accepts.
      {"input filtered, qel's rule for our port", ruleset(kDropInput + ", " + qel_rule(udp_port(4433))),
       blocked("inet fw", "input", "drop policy")},
      {"input filtered, qel's rule for another port", ruleset(kDropInput + ", " + qel_rule(udp_port(5000))),
       blocked("inet fw", "input", "drop policy")},
      {"a stale rule where nothing filters", ruleset(qel_rule(udp_port(5000))), InboundVerdict::Ok{}},
      {"a drop rule in an accepting input chain",
       ruleset(R"({"chain": {"family": "ip", "table": "f", "name": "in", "type": "filter", "hook": "input", "prio": 0, "policy": "accept"}}, )"
               R"({"rule": {"family": "ip", "table": "f", "chain": "in", "handle": 2, "expr": [{"drop": null}]}})"),
       blocked("ip f", "in", "rule handle 2")},
      {"only forwarding is filtered",
       ruleset(R"({"chain": {"family": "inet", "table": "f", "name": "fwd", "type": "filter", "hook": "forward", "prio": 0, "policy": "drop"}})"),
       InboundVerdict::Ok{}},
      // A fix that admits the port in one table only would leave it dropped by the next.
      {"two tables drop it",
       ruleset(kDropInput + ", " +
               R"({"chain": {"family": "ip", "table": "f", "name": "in", "type": "filter", "hook": "input", "prio": 0, "policy": "drop"}})"),
       InboundVerdict::Blocked{"nftables (table inet fw, chain input, drop policy)",
                               "nft insert rule inet fw input udp dport 4433 accept && nft insert rule ip f in udp "
                               "dport 4433 accept   # run elevated"}},
      {"a chain name the shell would split",
       ruleset(R"({"chain": {"family": "inet", "table": "fw", "name": "in; x's", "type": "filter", "hook": "input", "prio": 0, "policy": "drop"}})"),
       InboundVerdict::Blocked{"nftables (table inet fw, chain in; x's, drop policy)",
                               "nft insert rule inet fw 'in; x'\\''s' udp dport 4433 accept   # run elevated"}},
      {"a rule qel cannot evaluate",
       ruleset(R"({"chain": {"family": "inet", "table": "f", "name": "in", "type": "filter", "hook": "input", "prio": 0, "policy": "accept"}}, )"
               R"({"rule": {"family": "inet", "table": "f", "chain": "in", "handle": 4, "expr": [{"queue": {"num": 1}}]}})"),
       InboundVerdict::Unknown{}},
  };
  for (const auto& c : cases) {
    // The braces build the query result from the case's text. The port must be 4433, because
    // `blocked` has that number in its expected command.
    const auto got = firewall::udp_rule_verdict({c.listing}, 4433);
    if (std::holds_alternative<InboundVerdict::Unknown>(c.want.value)) {
      // An ASSERT, since `std::get` on another alternative would throw in the next statement.
      ASSERT_TRUE(std::holds_alternative<InboundVerdict::Unknown>(got.value)) << c.what << ": " << got.verdict();
      EXPECT_FALSE(std::get<InboundVerdict::Unknown>(got.value).reason.empty()) << c.what;
    } else {
      EXPECT_EQ(got, c.want) << c.what;
    }
  }
}

// Small rulesets as `nft -j list ruleset` prints them, built from their expressions.
namespace judge_fixture {

using Exprs = std::vector<std::string>;

// Testing `out` rather than an index keeps the comma away from the first part: {"x"} gives "x" and
// {"x", "y"} gives "x, y". Parts after the first must not be empty, or the array gets a stray
// comma.
std::string join_json(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}
// Each rule becomes an object of its own that names its family, table and chain; that naming is
// what ties it to the chain, not its place in the array. Names are inserted unescaped.
std::string rules_of(const std::string& family, const std::string& table, const std::string& chain,
                     const std::vector<Exprs>& rules) {
  std::vector<std::string> out;
  // Handles start at 1 in every call, so an expected "rule handle 1" means the first rule of the
  // chain being built.
  for (std::size_t i = 0; i < rules.size(); ++i)
    out.push_back(R"({"rule": {"family": ")" + family + R"(", "table": ")" + table + R"(", "chain": ")" + chain +
                  R"(", "handle": )" + std::to_string(i + 1) + R"(, "expr": [)" + join_json(rules[i]) + "]}}");
  return join_json(out);
}
// A base chain with its rules; an empty hook makes a regular chain.
std::string chain(const std::string& family, const std::string& table, const std::string& name,
                  const std::vector<Exprs>& rules, const std::string& policy = "accept",
                  const std::string& hook = "input", int prio = 0) {
  std::string c = R"({"chain": {"family": ")" + family + R"(", "table": ")" + table + R"(", "name": ")" + name + "\"";
  // `policy` and `prio` are used only with a hook. A chain without one is entered by jump or goto
  // and has no policy to fall back on.
  if (!hook.empty())
    c += R"(, "type": "filter", "hook": ")" + hook + R"(", "prio": )" + std::to_string(prio) + R"(, "policy": ")" +
         policy + "\"";
  c += "}}";
  // With rules, the result is several array elements in one string; without, it is the chain alone
  // and no comma follows.
  return rules.empty() ? c : c + ", " + rules_of(family, table, name, rules);
}
// Both sides are raw JSON: a caller passes a string value with its quotes and a number without
// them. That also lets `right` be a set, a prefix or a list of states.
std::string match(const std::string& left, const std::string& right, const std::string& op = "==") {
  return R"({"match": {"op": ")" + op + R"(", "left": )" + left + R"(, "right": )" + right + "}}";
}
// Meant as the left side of `match`; payload("udp", "dport") names the destination port of a UDP
// datagram.
std::string payload(const std::string& protocol, const std::string& field) {
  return R"({"payload": {"protocol": ")" + protocol + R"(", "field": ")" + field + R"("}})";
}
std::string meta(const std::string& key) { return R"({"meta": {"key": ")" + key + R"("}})"; }
const std::string kCtState = R"({"ct": {"key": "state"}})";
const std::string kAccept = R"({"accept": null})";
const std::string kDrop = R"({"drop": null})";
// `kQelTable` is built from this constant and `kAccept` while the program starts. Initialization
// follows the order in the file, so moving either below it would read a string not yet
// constructed.
const std::string kUdpPort = match(payload("udp", "dport"), "4433");
// Only the key differs between jump and goto, yet the outcome does: the rules behind a goto are
// not reached when the target chain ends.
std::string to_chain(const std::string& how, const std::string& target) {
  return R"({")" + how + R"(": {"target": ")" + target + R"("}})";
}
// qel's own table as it writes it: an accept for the daemon's port.
const std::string kQelTable = chain("inet", "qel-core", "inbound-udp", {{kUdpPort, kAccept}}, "accept", "input", -10);

}  // namespace judge_fixture

// Judges one packet path against whole rulesets: the outcome must hold across all tables on the
// way, not just in qel's own.
TEST(Firewall, TheWholeRulesetIsJudgedForTheDaemonsTraffic) {
  namespace jf = judge_fixture;
  namespace ad = firewall::admission;
  using jf::chain, jf::match, jf::payload, jf::meta, jf::kAccept, jf::kDrop, jf::kUdpPort, jf::kCtState;
  // Rows leave out `protocol` and `port` unless they ask about something other than UDP 4433,
  // which works because these two come last.
  struct Case {
    const char* what;
    std::vector<std::string> objects;
    firewall::Admission want;  // for Undecided, a text its reason holds
    const char* protocol = "udp";
    std::uint16_t port = 4433;
  };
  // The family and table are joined by a space in the verdict, so this chain is reported as "inet
  // hostfw".
  const std::string fw_input_drop_udp = chain("inet", "hostfw", "input", {{match(meta("l4proto"), R"("udp")"), kDrop}});
  const Case cases[] = {
      {"qel's own table only", {jf::kQelTable}, ad::Admitted{}},
      {"a host table drops UDP: qel's accept in its own table does not override it",
       {jf::kQelTable, fw_input_drop_udp}, ad::Dropped{"inet hostfw", "input", "rule handle 1"}},
      {"a drop policy and no accept for the port",
       {jf::kQelTable, chain("inet", "fw", "input", {{match(payload("tcp", "dport"), "22"), kAccept}}, "drop")},
       ad::Dropped{"inet fw", "input", "drop policy"}},
      {"a drop policy after loopback, conntrack and an accept for the port",
       {chain("inet", "fw", "input",
              {{match(meta("iif"), R"("lo")"), kAccept},
               {match(kCtState, R"(["established", "related"])", "in"), kAccept},
               {match(kCtState, R"("invalid")", "in"), kDrop},
               {kUdpPort, kAccept}},
              "drop")},
       ad::Admitted{}},
      {"drops of other ports and protocols",
       {chain("inet", "fw", "input",
              {{match(payload("udp", "dport"), "53"), kDrop},
               {match(payload("tcp", "dport"), "4433"), kDrop},
               {match(payload("udp", "dport"), R"({"set": [22, {"range": [80, 90]}]})"), kDrop},
               {match(payload("udp", "dport"), "1024", "<"), kDrop},
               {match(payload("icmp", "type"), R"("echo-request")"), kDrop}})},
       ad::Admitted{}},
      {"a drop of every port but ours", {chain("inet", "fw", "input", {{match(payload("udp", "dport"), "4433", "!="), kDrop}})},
       ad::Admitted{}},
      {"only new flows admitted: the peer's later datagrams are dropped",
       {chain("inet", "fw", "input", {{kUdpPort, match(kCtState, R"("new")", "in"), kAccept}}, "drop")},
       ad::Dropped{"inet fw", "input", "drop policy"}},
      {"a drop in a chain jumped to",
       {chain("inet", "fw", "input", {{jf::to_chain("jump", "sub")}}),
        chain("inet", "fw", "sub", {{match(meta("l4proto"), R"("udp")"), kDrop}}, "", "")},
       ad::Dropped{"inet fw", "input", "rule handle 1 in chain sub"}},
      {"a goto whose chain returns ends in the policy",
       {chain("inet", "fw", "input", {{jf::to_chain("goto", "sub")}, {kUdpPort, kAccept}}, "drop"),
        chain("inet", "fw", "sub", {{match(payload("tcp", "dport"), "22"), kAccept}}, "", "")},
       ad::Dropped{"inet fw", "input", "drop policy"}},
      {"an IPv6 table that drops", {chain("ip6", "fw6", "input", {}, "drop")}, ad::Dropped{"ip6 fw6", "input", "drop policy"}},
      {"a prerouting chain that drops",
       {chain("inet", "raw", "pre", {{match(meta("l4proto"), R"("udp")"), kDrop}}, "accept", "prerouting", -300)},
       ad::Dropped{"inet raw", "pre", "rule handle 1"}},
      {"a drop of every source but loopback",
       {chain("inet", "fw", "input", {{match(payload("ip", "saddr"), R"({"prefix": {"addr": "127.0.0.0", "len": 8}})", "!="), kDrop}})},
       ad::Dropped{"inet fw", "input", "rule handle 1"}},
      {"the reverse-path check and multicast drops",
       {chain("inet", "fw", "input",
              {{match(R"({"fib": {"result": "oif", "flags": ["saddr", "iif"]}})", "false"), kDrop},
               {match(payload("ip", "daddr"), R"({"prefix": {"addr": "224.0.0.0", "len": 4}})"), kDrop}})},
       ad::Admitted{}},
      {"forwarding and output are not on the way",
       {chain("inet", "fw", "fwd", {}, "drop", "forward"), chain("inet", "fw", "out", {}, "drop", "output")},
       ad::Admitted{}},
      {"a dormant table",
       {R"({"table": {"family": "inet", "name": "off", "handle": 9, "flags": "dormant"}})", chain("inet", "off", "input", {}, "drop")},
       ad::Admitted{}},
      {"a verdict map on the conntrack state",
       {chain("inet", "fw", "input",
              {{R"({"vmap": {"key": {"ct": {"key": "state"}}, "data": {"set": [["established", {"accept": null}], ["invalid", {"drop": null}], ["new", {"jump": {"target": "allow"}}]]}}})"}},
              "drop"),
        chain("inet", "fw", "allow", {{kUdpPort, kAccept}}, "", "")},
       ad::Admitted{}},
      {"an accept for some IPv4 sources before a drop policy",
       {chain("ip", "fw", "input",
              {{match(payload("ip", "saddr"), R"({"prefix": {"addr": "10.0.0.0", "len": 8}})"), kUdpPort, kAccept}}, "drop")},
       ad::Undecided{"ip saddr"}},
      {"a named set", {chain("inet", "fw", "input", {{match(payload("ip", "saddr"), R"("@blocklist")"), kDrop}})},
       ad::Undecided{"@blocklist"}},
      {"a statement qel does not evaluate", {chain("inet", "fw", "input", {{kUdpPort, R"({"queue": {"num": 1}})"}})},
       ad::Undecided{"queue"}},
      {"an interface qel cannot know", {chain("inet", "fw", "input", {{match(meta("iifname"), R"("eth0")"), kDrop}})},
       ad::Undecided{"meta iifname"}},
      {"the bootstrap port rejected", {chain("inet", "fw", "input", {{match(payload("tcp", "dport"), "5470"), R"({"reject": null})"}})},
       ad::Dropped{"inet fw", "input", "rule handle 1"}, "tcp", 5470},
      {"a TCP reject leaves UDP alone", {chain("inet", "fw", "input", {{match(payload("tcp", "dport"), "5470"), R"({"reject": null})"}})},
       ad::Admitted{}, "udp", 5470},
  };
  for (const auto& c : cases) {
    // The parse throws on malformed text, so a mistake in a fixture string shows up as a test
    // failure here.
    const auto doc = nlohmann::json::parse(R"({"nftables": [)" + jf::join_json(c.objects) + "]}");
    const auto got = firewall::judge_admission(doc, c.protocol, c.port);
    // For Undecided, `want->reason` is a fragment such as "ip saddr" that the actual reason must
    // contain. Other verdicts must be equal in full.
    if (const auto* want = std::get_if<ad::Undecided>(&c.want)) {
      const auto* u = std::get_if<ad::Undecided>(&got);
      // Guards the dereference of `u`. The printed index tells which alternative was returned
      // instead.
      ASSERT_NE(u, nullptr) << c.what << ": index " << got.index();
      EXPECT_NE(u->reason.find(want->reason), std::string::npos) << c.what << ": " << u->reason;
    } else {
      EXPECT_EQ(got, c.want) << c.what << ": index " << got.index()
                             << (std::holds_alternative<ad::Undecided>(got) ? ": " + std::get<ad::Undecided>(got).reason
                                                                             : std::string());
    }
  }
}

// Points PATH at a new, empty directory, so that nft is not found there, and expects an explained
// Unknown instead of an Ok.
TEST(Firewall, WithoutNftTheVerdictIsUnknownAndSaysWhy) {
  // `mkdtemp` replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/qel-no-nft-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  {
    // The inner block ends the life of `path` before the directory is removed.
    test::ScopedEnv path("PATH", dir);
    const auto q = firewall::query_udp_rule();
    EXPECT_FALSE(q.listing.has_value());
    const auto v = firewall::udp_rule_verdict(q, 4433);
    ASSERT_TRUE(std::holds_alternative<InboundVerdict::Unknown>(v.value)) << v.verdict();
    const std::string reason = std::get<InboundVerdict::Unknown>(v.value).reason;
    EXPECT_NE(reason.find("`nft -j list ruleset` could not be run"), std::string::npos) << reason;
    // The daemon's check must come to the very same value, reason text included, as the query made
    // by hand above.
    EXPECT_EQ(firewall::ensure_udp_rule_for_daemon("/opt/qel/qel", 4433), v);
    // No value means that `verify` failed with an error, which is not the same as its answer
    // `false`, "not admitted".
    EXPECT_FALSE(bootstrap_firewall::verify("/opt/qel/qel", 5470).has_value());
  }
  ::rmdir(dir);
}

TEST(Firewall, OptOutGatesInstallAndTheWritingOperationsOnly) {
  test::ScopedEnv gate("QEL_INSTALL_NO_FIREWALL", "");
  // A port is given on purpose: without one the outcome would be Unchanged, and the gate would not
  // be what decided it.
  EXPECT_TRUE(std::holds_alternative<io::Gated>(firewall::ensure_udp_rule_for_install("/opt/qel/qel", 4433)));
  EXPECT_EQ(firewall::opt_out_reason(), "QEL_INSTALL_NO_FIREWALL disables host firewall mutation");
  const std::string opt_out = "QEL_INSTALL_NO_FIREWALL disables host firewall mutation";
  // Writing and removing the bootstrap rules report the opt-out as an error with the same wording
  // as `opt_out_reason`.
  EXPECT_EQ(bootstrap_firewall::reconcile("/opt/qel/qel", 5470).error(), opt_out);
  EXPECT_EQ(bootstrap_firewall::cleanup().error(), opt_out);
}

TEST(Firewall, InstallWithoutABoundPortProbesNothing) {
  // With the opt-out set in the caller's environment the result could be Gated, so the variable is
  // cleared first.
  test::ScopedEnv unset("QEL_INSTALL_NO_FIREWALL", nullptr);
  EXPECT_TRUE(std::holds_alternative<io::Unchanged>(firewall::ensure_udp_rule_for_install("/opt/qel/qel", std::nullopt)));
}

// A relative binder path or a port of zero must be refused with one fixed message, by the writing
// call and the checking call alike.
TEST(Firewall, BootstrapPairPreconditionsComeFirst) {
  test::ScopedEnv unset("QEL_INSTALL_NO_FIREWALL", nullptr);
  const std::string bad = "broker did not supply an absolute binder and actual TCP port";
  struct Case {
    const char* binder;
    std::uint16_t port;
  };
  // A row breaks one condition at a time: the port is valid where the binder is wrong, and the
  // binder is absolute where the port is 0.
  for (const auto& c : {Case{"qel", 5470}, Case{"./qel", 5470}, Case{"", 5470}, Case{"/opt/qel/qel", 0}}) {
    EXPECT_EQ(bootstrap_firewall::reconcile(c.binder, c.port).error(), bad) << c.binder << " " << c.port;
    EXPECT_EQ(bootstrap_firewall::verify(c.binder, c.port).error(), bad) << c.binder << " " << c.port;
  }
  // The length 9 is needed to keep the NUL inside the string; without it the constructor would
  // stop there and pass the valid path /opt/q.
  EXPECT_EQ(bootstrap_firewall::validate_binder(std::string("/opt/q\0el", 9)).error(),
            "Bootstrap executable must be an absolute path without NUL characters");
  // The byte 0xff occurs in no valid UTF-8 sequence.
  EXPECT_EQ(bootstrap_firewall::validate_binder("/opt/\xff").error(), "Bootstrap executable path is not valid Unicode");
}

TEST(Firewall, BootstrapRuleTexts) {
  namespace bf = bootstrap_firewall;
  EXPECT_EQ(bf::normalize_ipv4_scope("192.168.1.7/255.255.255.0"), "192.168.1.0/24");
  EXPECT_EQ(bf::normalize_ipv4_scope(" 192.168.1.0/24 "), "192.168.1.0/24");
  // A bare address means that one host, hence /32.
  EXPECT_EQ(bf::normalize_ipv4_scope("10.0.0.5"), "10.0.0.5/32");
  EXPECT_EQ(bf::normalize_ipv4_scope("10.0.0.5/+8"), "10.0.0.0/8");
  EXPECT_EQ(bf::normalize_ipv4_scope("10.0.0.5/0"), "0.0.0.0/0");
  EXPECT_EQ(bf::normalize_ipv4_scope("10.0.0.5/33"), std::nullopt);
  // The one bits of this mask are not contiguous, so no prefix length can express it.
  EXPECT_EQ(bf::normalize_ipv4_scope("10.0.0.5/255.0.255.0"), std::nullopt);
  EXPECT_EQ(bf::normalize_ipv4_scope("LocalSubnet"), std::nullopt);
  // The keyword that is no IPv4 scope on its own is kept here, trimmed and in lower case, next to
  // the normalized addresses.
  EXPECT_EQ(bf::normalize_remotes({" LocalSubnet ", "192.168.1.7/24", "10.0.0.5"}),
            (std::vector<std::string>{"localsubnet", "192.168.1.0/24", "10.0.0.5/32"}));
  // Tokens are trimmed, lowered, sorted and made unique, and blank ones vanish: "b, ,A,a" leaves
  // "a" and "b".
  EXPECT_EQ(bf::list_tokens("b, ,A,a"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(bf::profile_set("Private,Domain"), bf::profile_set("Domain, Private"));

  using A = bf::Address;
  EXPECT_EQ(bf::lan_scope({A{"192.168.1.10", 24, "Preferred"}, A{"192.168.1.20", 24, "Preferred"}}),
            (std::vector<std::string>{"192.168.1.0/24"}));
  EXPECT_EQ(bf::lan_scope({A{"127.0.0.1", 8, "Preferred"}, A{"169.254.3.4", 16, "Preferred"},
                           A{"0.0.0.0", 8, "Preferred"}, A{"100.100.1.1", 10, "Preferred"},
                           A{"10.1.2.3", 8, "Tentative"}, A{"10.1.2.3", 7, "Preferred"}, A{"10.1.2.3", 33, "Preferred"}}),
            std::nullopt);

  auto pair = bf::admission_pair(5470, std::vector<std::string>{"192.168.1.0/24"});
  // An ASSERT, because `front` and `back` below need the elements to exist.
  ASSERT_EQ(pair.size(), 2u);
  EXPECT_EQ(bf::admission_pair(5470, std::nullopt).size(), 1u);
  EXPECT_EQ(bf::describe_rules(pair).front(),
            "qel-core-bootstrap-inbound-tcp (TCP port 5470, profile Any, remotes 100.64.0.0/10, program none)");
  // Only the rule for the LAN is passed as unmatched, and the message must name that rule with its
  // port and addresses.
  EXPECT_EQ(bf::mismatch_error({pair.back()}),
            "nftables took the rules, but those it now holds in table inet qel-core chain bootstrap-tcp do not admit "
            "the addresses of the admission pair: qel-core-bootstrap-inbound-tcp-lan (TCP port 5470 from "
            "192.168.1.0/24)");
  std::string script;
  bf::append_rule_lines(pair, script);
  EXPECT_EQ(script,
            "\nadd rule inet qel-core bootstrap-tcp ip saddr { 100.64.0.0/10 } tcp dport 5470 accept comment "
            "\"qel-core-bootstrap-inbound-tcp\"\n"
            "\nadd rule inet qel-core bootstrap-tcp ip saddr { 192.168.1.0/24 } tcp dport 5470 accept comment "
            "\"qel-core-bootstrap-inbound-tcp-lan\"\n");
}

// A network namespace of this test's own with nft pointed into it; skipped where
// either cannot be had. Every elevation is the seam's, never this process's.
class FirewallNetns : public ::testing::Test {
 protected:
  // A skip returns from here at once, and googletest still calls `TearDown` afterwards, so each
  // step must leave a state that `TearDown` can handle.
  void SetUp() override {
    if (std::system("command -v nft >/dev/null 2>&1 && command -v ip >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "nft or ip is not installed";
    // The process id keeps test processes running side by side out of each other's namespace.
    // Tests in one process share the name, so each must delete its namespace before the next
    // begins.
    ns_ = "qelfw" + std::to_string(::getpid());
    if (std::system(("ip netns add " + ns_ + " >/dev/null 2>&1").c_str()) != 0)
      GTEST_SKIP() << "network namespaces cannot be made here";
    // Set after the namespace exists and before nft is tried: a failed creation deletes nothing,
    // while a skip on the next check still cleans up.
    made_ = true;
    if (!in_ns("nft list ruleset")) GTEST_SKIP() << "nft does not work in a network namespace here";
    // From here on `run_nft` and the firewall calls work on the namespace's ruleset and not on the
    // host's.
    firewall::set_command_prefix({"ip", "netns", "exec", ns_});
    firewall::set_elevation_override(false);
  }
  void TearDown() override {
    // Both settings outlive the fixture object, so they are reset even after a skip. `nullopt`
    // lifts the override, whereas `false` would go on forcing "not elevated".
    firewall::set_command_prefix({});
    firewall::set_elevation_override(std::nullopt);
    if (made_) (void)std::system(("ip netns del " + ns_ + " >/dev/null 2>&1").c_str());
  }
  // `cmd` is parsed by a shell, so nft text with braces or semicolons must be in single quotes.
  // The namespace prefix applies to the first command only; a line joined with && has to go
  // through `in_shell`. Output is discarded and only the exit status counts.
  bool in_ns(const std::string& cmd) const {
    return std::system(("ip netns exec " + ns_ + " " + cmd + " >/dev/null 2>&1").c_str()) == 0;
  }
  std::string listing() const {
    // If nft cannot be run the listing is empty. Tests that compare two listings rely on the text
    // being the same while nobody changes the ruleset.
    auto r = firewall::run_nft({"-j", "list", "ruleset"});
    return r ? r->out : std::string();
  }
  // A host table of its own, as a distribution or an administrator keeps one, that
  // drops `what` on the input hook.
  void filter_input(const std::string& what) const {
    // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop the test as well.
    ASSERT_TRUE(in_ns("nft add table inet testfw"));
    // The accept policy means that the one rule added next is all this table drops.
    ASSERT_TRUE(in_ns("nft 'add chain inet testfw input { type filter hook input priority 0 ; policy accept ; }'"));
    ASSERT_TRUE(in_ns("nft add rule inet testfw input " + what + " drop"));
  }
  // Queries the ruleset anew on each call, so it sees changes made since the last one.
  InboundVerdict probe(std::uint16_t port) const { return firewall::udp_rule_verdict(firewall::query_udp_rule(), port); }
  // `text` run by sh in the namespace as a user pastes it, from a file.
  bool in_shell(const std::string& text) const {
    // Going through a file spares `text` another round of quoting: its own quotes, && and # reach
    // the shell unchanged.
    const std::string file = "/tmp/" + ns_ + "-fix.sh";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before sh reads it.
    std::ofstream(file) << text << "\n";
    const bool ok = in_ns("sh " + file);
    std::remove(file.c_str());
    return ok;
  }
  // The packets the host table's drop rule counted.
  std::int64_t dropped_count() const {
    // Reads the chain `in` of table `hostfw`, so it is of use only in a test that has created
    // them. It returns the first counter found, which suffices as only the UDP drop rule there has
    // one.
    auto r = firewall::run_nft({"-j", "list", "chain", "inet", "hostfw", "in"});
    // -1 means "no count could be read" and stays apart from 0, "nothing dropped yet".
    if (!r || r->code != 0) return -1;
    try {
      const auto doc = nlohmann::json::parse(r->out);
      for (const auto& o : doc.at("nftables"))
        if (o.contains("rule"))
          for (const auto& e : o["rule"].at("expr"))
            if (e.contains("counter")) return e["counter"].at("packets").get<std::int64_t>();
    } catch (const std::exception&) {
    }
    // Reached when no rule has a counter, and also after a JSON error swallowed above.
    return -1;
  }

  // A socket bound to 127.0.0.1 inside the namespace, and one to send to it from there.
  struct NsUdp {
    // The descriptors belong to this struct and are filled in by `udp_in_ns`.
    platform::Fd rx, tx;
    // Kept in host byte order; `send` converts it for the address.
    std::uint16_t port = 0;
    bool send(const std::string& text) const {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // Success means that the whole datagram was handed to the kernel. Whether a firewall then
      // drops it does not show here.
      return ::sendto(tx.get(), text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
             static_cast<ssize_t>(text.size());
    }
    // Waits up to `bound` for one datagram; a bound of zero only looks at what has already
    // arrived.
    std::optional<std::string> take(std::chrono::milliseconds bound) const {
      pollfd p{rx.get(), POLLIN, 0};
      // Anything but 1 ends the wait: 0 is a timeout and -1 an error.
      if (::poll(&p, 1, static_cast<int>(bound.count())) != 1) return std::nullopt;
      // A datagram longer than 512 bytes would be cut off by `recv`; the test texts are a few
      // bytes long.
      char buf[512];
      // Readiness from `poll` does not guarantee data, so MSG_DONTWAIT keeps this call from
      // blocking past the bound.
      const auto n = ::recv(rx.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) return std::nullopt;
      // A datagram without content gives an empty string, which differs from `nullopt`.
      return std::string(buf, static_cast<std::size_t>(n));
    }
  };
  // Sockets live in the namespace they were made in, whichever thread uses them.
  bool udp_in_ns(NsUdp& out) const {
    bool ok = false;
    // `setns` moves only the calling thread to another network namespace. Doing it in a thread
    // that ends afterwards leaves the test's own thread where it was.
    std::thread maker([&] {
      // ip keeps a handle for each named namespace under /run/netns, and opening it gives the
      // descriptor that `setns` needs.
      platform::Fd ns(::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC));
      if (!ns.valid() || ::setns(ns.get(), CLONE_NEWNET) != 0) return;
      out.rx = platform::Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      out.tx = platform::Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      // The port stays zero, so the kernel picks a free one on `bind`, and `getsockname` reads it
      // back into the same structure.
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof at;
      if (!out.rx.valid() || !out.tx.valid() || ::bind(out.rx.get(), reinterpret_cast<sockaddr*>(&at), len) != 0 ||
          ::getsockname(out.rx.get(), reinterpret_cast<sockaddr*>(&at), &len) != 0)
        return;
      out.port = ntohs(at.sin_port);
      ok = true;
    });
    // The thread writes `ok` and `out` by reference, so they may be read only after the join.
    maker.join();
    return ok;
  }

  std::string ns_;
  bool made_ = false;
  // As a member it is in force before `SetUp` runs and until after `TearDown`, so the opt-out
  // cannot gate these tests.
  test::ScopedEnv unset_{"QEL_INSTALL_NO_FIREWALL", nullptr};
};

// Two base chains on the input hook see the same datagram, and the accept of one cannot undo the
// drop of the other.
TEST_F(FirewallNetns, AHostTableThatDropsUdpIsBlockedWhateverQelsOwnTableAdmits) {
  ASSERT_NO_FATAL_FAILURE(filter_input("meta l4proto udp"));
  // An accept for the port in qel's own table, as older builds wrote one, changes nothing.
  ASSERT_TRUE(in_ns("nft add table inet qel-core"));
  // Priority -10 runs before the 0 of `testfw`: the datagram is accepted here first and still
  // meets the later chain.
  ASSERT_TRUE(in_ns("nft 'add chain inet qel-core inbound-udp { type filter hook input priority -10 ; policy accept ; }'"));
  ASSERT_TRUE(in_ns("nft add rule inet qel-core inbound-udp udp dport 4433 accept"));
  const InboundVerdict v = probe(4433);
  ASSERT_TRUE(std::holds_alternative<InboundVerdict::Blocked>(v.value)) << v.verdict();
  const auto blocked = std::get<InboundVerdict::Blocked>(v.value);
  EXPECT_NE(blocked.firewall.find("table inet testfw, chain input"), std::string::npos) << blocked.firewall;

  // Neither check reports success, and neither writes anything, elevated or not.
  const auto before = listing();
  // Being elevated could tempt the code to write, so both states are tried before the listing is
  // compared.
  for (bool elevated : {false, true}) {
    firewall::set_elevation_override(elevated);
    EXPECT_EQ(firewall::ensure_udp_rule_for_daemon("/opt/qel/qel", 4433), v);
    // The skipped outcome carries the command for the user together with the verdict it came from.
    EXPECT_EQ(firewall::ensure_udp_rule_for_install("/opt/qel/qel", 4433),
              firewall::UdpRuleInstallOutcome(io::Skipped{blocked.fix, v}))
        << "elevated " << elevated;
  }
  EXPECT_EQ(listing(), before);

  // The fix, run by a shell as it stands, admits the port in the chain that dropped it.
  ASSERT_TRUE(in_shell(blocked.fix)) << blocked.fix;
  // The inserted accept now stands before the drop rule in the chain `input` of `testfw`, so port
  // 4433 gets through both tables.
  EXPECT_EQ(probe(4433), InboundVerdict{InboundVerdict::Ok{}});
  EXPECT_TRUE(std::holds_alternative<InboundVerdict::Blocked>(probe(5000).value)) << "only that port";
}

// The host table of a machine that admits any TCP and drops every UDP datagram, with a
// socket of the test's bound in the namespace: install reports the drop with one fix,
// elevated or not, and that fix pasted into a shell lets a datagram through.
TEST_F(FirewallNetns, InstallReportsTheDropWithTheFixThatLetsADatagramThrough) {
  ASSERT_TRUE(in_ns("ip link set lo up"));
  // nftables numbers the objects of a table in one sequence: the chain gets handle 1, the TCP rule
  // 2 and the UDP drop 3, which is the handle expected below. The drop policy alone would stop UDP
  // too, but the explicit rule counts its packets.
  ASSERT_TRUE(in_ns("nft 'table inet hostfw { chain in { type filter hook input priority 0; policy drop; tcp dport "
                    "0-65535 accept; meta l4proto udp counter drop; }; }'"));
  NsUdp udp;
  ASSERT_TRUE(udp_in_ns(udp)) << "a UDP socket in the namespace";
  const std::string hostfw = "nft -j list chain inet hostfw in";

  // Elevated or not, the same verdict and the same one fix, and nothing written.
  const auto before = listing();
  std::vector<firewall::UdpRuleInstallOutcome> seen;
  for (bool elevated : {true, false}) {
    firewall::set_elevation_override(elevated);
    seen.push_back(firewall::ensure_udp_rule_for_install("/opt/qel/qel", udp.port));
  }
  // Compared before any datagram is sent, because the listing includes the drop rule's packet
  // counter.
  EXPECT_EQ(listing(), before);
  ASSERT_TRUE(std::holds_alternative<io::Skipped>(seen[0]));
  // The two runs differ only in elevation, so equal outcomes show that it has no influence here.
  EXPECT_EQ(seen[0], seen[1]);
  const auto skipped = std::get<io::Skipped>(seen[0]);
  const std::string port = std::to_string(udp.port);
  const InboundVerdict want = InboundVerdict::Blocked{
      "nftables (table inet hostfw, chain in, rule handle 3)",
      "nft insert rule inet hostfw in udp dport " + port + " accept   # run elevated"};
  EXPECT_EQ(skipped.verdict, want);
  EXPECT_EQ(skipped.fix, std::get<InboundVerdict::Blocked>(skipped.verdict.value).fix);

  // Unelevated for real, nft cannot read the ruleset: the daemon's recorded verdict is
  // reported, and without one nothing can be said.
  firewall::set_command_prefix({"ip", "netns", "exec", ns_, "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  // The prefix now runs nft as user 65534 without extra groups, so the lack of rights is real and
  // not simulated by the override.
  EXPECT_FALSE(firewall::query_udp_rule().listing.has_value());
  // With a recorded verdict passed in, the outcome equals the one worked out earlier from the live
  // ruleset.
  EXPECT_EQ(firewall::ensure_udp_rule_for_install("/opt/qel/qel", udp.port, skipped.verdict), seen[0]);
  EXPECT_TRUE(std::holds_alternative<io::Unchanged>(firewall::ensure_udp_rule_for_install("/opt/qel/qel", udp.port)));
  // `dropped_count` and `probe` below read the ruleset through this prefix, so the privileged one
  // must be back first.
  firewall::set_command_prefix({"ip", "netns", "exec", ns_});

  // Before the fix a datagram is dropped (the host table counts it) and never arrives.
  ASSERT_TRUE(udp.send("before"));
  // The rising counter proves that the datagram reached the drop rule, so the check after it needs
  // no waiting time.
  EXPECT_TRUE(test::wait_until([&] { return dropped_count() >= 1; }, std::chrono::seconds(20))) << hostfw;
  EXPECT_EQ(udp.take(std::chrono::milliseconds(0)), std::nullopt);

  // The fix as printed, through a shell: the next datagram arrives.
  ASSERT_TRUE(in_shell(skipped.fix)) << skipped.fix;
  ASSERT_TRUE(udp.send("after"));
  // Receiving "after" first also shows that "before" was not merely delayed, since it would be
  // ahead in the socket's queue.
  EXPECT_EQ(udp.take(std::chrono::seconds(20)), "after");
  EXPECT_EQ(probe(udp.port), InboundVerdict{InboundVerdict::Ok{}});
}

TEST_F(FirewallNetns, NoRulesetMeansNothingBlocksAndNothingIsWritten) {
  // Elevation is forced on, so an unchanged ruleset cannot be put down to lacking rights.
  firewall::set_elevation_override(true);
  EXPECT_EQ(probe(4433), InboundVerdict{InboundVerdict::Ok{}});
  EXPECT_TRUE(std::holds_alternative<io::Unchanged>(firewall::ensure_udp_rule_for_install("/opt/qel/qel", 4433)));
  EXPECT_EQ(firewall::ensure_udp_rule_for_daemon("/opt/qel/qel", 4433), InboundVerdict{InboundVerdict::Ok{}});
  // Looking for the table name shows that neither call created qel's own table.
  EXPECT_EQ(listing().find("qel-core"), std::string::npos) << listing();
}

// Follows the bootstrap rules through their life: half written, complete, overruled by another
// table, and removed.
TEST_F(FirewallNetns, BootstrapPairWrittenVerifiedAndRemoved) {
  namespace bf = bootstrap_firewall;
  // Loopback alone: no LAN scope, so only the tailnet half can be written.
  EXPECT_EQ(bf::reconcile("/opt/qel/qel", 5470).error(), std::string(bf::kNoInterfaceText));
  // The failed call has still left something behind: the half that needs no LAN scope.
  EXPECT_EQ(bf::is_clean(), false);
  // A veth pair gives the namespace an interface with a LAN address without real hardware. Both
  // ends are brought up, as one end has no carrier while its peer is down.
  ASSERT_TRUE(in_ns("ip link add v0 type veth peer name v1"));
  ASSERT_TRUE(in_ns("ip addr add 192.168.77.5/24 dev v0"));
  ASSERT_TRUE(in_ns("ip link set v1 up"));
  ASSERT_TRUE(in_ns("ip link set v0 up"));
  // The answer is a plain `false` and not an error: the ruleset could be read but lacks the LAN
  // rule.
  EXPECT_EQ(bf::verify("/opt/qel/qel", 5470), false) << "the LAN half is not there yet";
  auto r = bf::reconcile("/opt/qel/qel", 5470);
  EXPECT_TRUE(r) << r.error();
  EXPECT_EQ(bf::verify("/opt/qel/qel", 5470), true);
  // The rules name the port, so a neighbouring one is not admitted.
  EXPECT_EQ(bf::verify("/opt/qel/qel", 5471), false);
  // The pair in place is no admission while another table drops the port.
  ASSERT_NO_FATAL_FAILURE(filter_input("tcp dport 5470"));
  auto dropped = bf::verify("/opt/qel/qel", 5470);
  // A drop elsewhere is reported as an error naming the table and chain, unlike the plain `false`
  // for an absent rule.
  ASSERT_FALSE(dropped.has_value());
  EXPECT_NE(dropped.error().find("table inet testfw, chain input"), std::string::npos) << dropped.error();
  ASSERT_TRUE(in_ns("nft delete table inet testfw"));
  // Removing the other table is enough; the pair itself was never touched.
  EXPECT_EQ(bf::verify("/opt/qel/qel", 5470), true);
  EXPECT_NE(listing().find("192.168.77.0"), std::string::npos) << listing();
  EXPECT_TRUE(bf::cleanup());
  EXPECT_EQ(bf::is_clean(), true);
  EXPECT_TRUE(bf::cleanup()) << "a second cleanup finds nothing to remove";
}

// Two adjacent networks: nftables keeps the LAN rule's set as one merged range, which
// admits exactly the two networks and so verifies.
TEST_F(FirewallNetns, AdjacentNetworksMergedIntoOneRangeVerify) {
  namespace bf = bootstrap_firewall;
  ASSERT_TRUE(in_ns("ip link add v0 type veth peer name v1"));
  ASSERT_TRUE(in_ns("ip link add w0 type veth peer name w1"));
  ASSERT_TRUE(in_ns("ip addr add 10.79.7.5/24 dev v0"));
  ASSERT_TRUE(in_ns("ip addr add 10.79.8.5/24 dev w0"));
  // Peers are brought up along with the ends that hold the addresses, so that both links have
  // carrier.
  for (const char* dev : {"v1", "v0", "w1", "w0"}) ASSERT_TRUE(in_ns(std::string("ip link set ") + dev + " up"));
  auto r = bf::reconcile("/opt/qel/qel", 5470);
  EXPECT_TRUE(r) << r.error() << "\n" << listing();
  EXPECT_EQ(bf::verify("/opt/qel/qel", 5470), true) << listing();
  EXPECT_TRUE(bf::cleanup());
}

// What a rule admits is compared by address, whatever form nftables lists it in.
TEST(Firewall, BootstrapRulesAreComparedByTheAddressesTheyAdmit) {
  namespace bf = bootstrap_firewall;
  // One rule as nft lists it, with SADDR marking where a case puts its source addresses; it is
  // valid JSON only after that replacement.
  const std::string listed =
      R"({"nftables":[{"rule":{"family":"inet","table":"qel-core","chain":"bootstrap-tcp",)"
      R"("comment":"qel-core-bootstrap-inbound-tcp-lan","expr":[{"match":{"op":"==","left":{"payload":)"
      R"({"protocol":"ip","field":"saddr"}},"right":SADDR}},{"match":{"op":"==","left":{"payload":)"
      R"({"protocol":"tcp","field":"dport"}},"right":5470}},{"accept":null}]}}]})";
  // Works on a copy, so `listed` keeps its marker for the next case. The 5 is the length of SADDR.
  auto rule_with = [&listed](const std::string& saddr) {
    std::string out = listed;
    out.replace(out.find("SADDR"), 5, saddr);
    return out;
  };
  struct Case {
    std::string saddr;
    std::vector<std::string> remotes;
  };
  // A range is read as "first-last", a prefix as "address/length", and a single address stays as
  // it is, without /32.
  const std::vector<Case> cases = {
      {R"({"set":[{"range":["10.79.7.0","10.79.8.255"]}]})", {"10.79.7.0-10.79.8.255"}},
      {R"({"set":[{"prefix":{"addr":"10.79.7.0","len":24}},"10.1.1.1"]})", {"10.79.7.0/24", "10.1.1.1"}},
  };
  for (const auto& c : cases) {
    auto s = bf::parse_evidence(rule_with(c.saddr), "");
    ASSERT_TRUE(s) << s.error();
    // Guards the access to `active[0]` and shows that one listed rule gives exactly one entry.
    ASSERT_EQ(s->active.size(), 1u);
    EXPECT_EQ(s->active[0].remotes, c.remotes) << c.saddr;
  }
}

}  // namespace
}  // namespace qel::client
