/*
 * Builds small nftables rulesets as JSON text, parses them and checks which verdict
 * `firewall::judge_admission` gives for one protocol and port. The helpers nest: `payload` and
 * `meta` name what a packet is tested on, `match` turns that into an expression, `rules_of` wraps
 * lists of expressions into rules, and `chain` puts those rules behind their chain object. The
 * test joins the resulting objects into one "nftables" array per case. The documents are made in
 * memory, so a case needs no namespace and no ruleset of the host.
 */
#include "client/firewall/ruleset_judge.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace qel::client {
namespace {

// Small rulesets as `nft -j list ruleset` prints them, built from their expressions.
namespace judge_fixture {

using Exprs = std::vector<std::string>;

// The separator depends on `out` being empty, so an empty list gives an empty string and {"a",
// "b"} gives "a, b". An empty part after the first would leave a stray comma and break the JSON.
std::string join_json(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}
// Names go into the JSON without escaping, so they must hold no quotes or backslashes.
std::string rules_of(const std::string& family, const std::string& table, const std::string& chain,
                     const std::vector<Exprs>& rules) {
  std::vector<std::string> out;
  // Handles count from 1 within one call, so the first rule of any chain built here is "rule
  // handle 1", the text the expected verdicts use. Two chains of one table can therefore share a
  // handle.
  for (std::size_t i = 0; i < rules.size(); ++i)
    out.push_back(R"({"rule": {"family": ")" + family + R"(", "table": ")" + table + R"(", "chain": ")" + chain +
                  R"(", "handle": )" + std::to_string(i + 1) + R"(, "expr": [)" + join_json(rules[i]) + "]}}");
  return join_json(out);
}
// A base chain with its rules; an empty hook makes a regular chain.
std::string chain(const std::string& family, const std::string& table, const std::string& name,
                  const std::vector<Exprs>& rules, const std::string& policy = "accept",
                  const std::string& hook = "input", int prio = 0) {
  // The name's closing quote is added by hand, and the object stays open until the hook fields
  // have been decided on.
  std::string c = R"({"chain": {"family": ")" + family + R"(", "table": ")" + table + R"(", "name": ")" + name + "\"";
  // Without a hook the policy and priority are left out too, whatever was passed for them: a
  // regular chain is reached only by jump or goto and has no policy.
  if (!hook.empty())
    c += R"(, "type": "filter", "hook": ")" + hook + R"(", "prio": )" + std::to_string(prio) + R"(, "policy": ")" +
         policy + "\"";
  c += "}}";
  // The rules follow as sibling objects, not inside the chain object. One returned string can thus
  // hold several array elements, and the comma is added only when there are rules.
  return rules.empty() ? c : c + ", " + rules_of(family, table, name, rules);
}
// `left` and `right` are raw JSON, so a string value must bring its own quotes, as in "udp" for a
// protocol, while a port is passed as bare 4433. Only `op` is quoted here.
std::string match(const std::string& left, const std::string& right, const std::string& op = "==") {
  return R"({"match": {"op": ")" + op + R"(", "left": )" + left + R"(, "right": )" + right + "}}";
}
std::string payload(const std::string& protocol, const std::string& field) {
  return R"({"payload": {"protocol": ")" + protocol + R"(", "field": ")" + field + R"("}})";
}
std::string meta(const std::string& key) { return R"({"meta": {"key": ")" + key + R"("}})"; }
const std::string kCtState = R"({"ct": {"key": "state"}})";
const std::string kAccept = R"({"accept": null})";
const std::string kDrop = R"({"drop": null})";
// These constants are initialized from top to bottom. `kQelTable` copies this one and `kAccept`,
// so both must stay above it.
const std::string kUdpPort = match(payload("udp", "dport"), "4433");
// `how` becomes the JSON key. After a jump, evaluation comes back to the rule behind it; after a
// goto it does not.
std::string to_chain(const std::string& how, const std::string& target) {
  return R"({")" + how + R"(": {"target": ")" + target + R"("}})";
}
// qel's own table as it writes it: an accept for the daemon's port.
const std::string kQelTable = chain("inet", "qel-core", "inbound-udp", {{kUdpPort, kAccept}}, "accept", "input", -10);

}  // namespace judge_fixture

TEST(Firewall, TheWholeRulesetIsJudgedForTheDaemonsTraffic) {
  namespace jf = judge_fixture;
  namespace ad = firewall::admission;
  using jf::chain, jf::match, jf::payload, jf::meta, jf::kAccept, jf::kDrop, jf::kUdpPort, jf::kCtState;
  // `protocol` and `port` stand last with defaults, so a row names them only when it is not about
  // UDP port 4433.
  struct Case {
    const char* what;
    std::vector<std::string> objects;
    firewall::Admission want;  // for Undecided, a text its reason holds
    const char* protocol = "udp";
    std::uint16_t port = 4433;
  };
  const std::string fw_input_drop_udp = chain("inet", "hostfw", "input", {{match(meta("l4proto"), R"("udp")"), kDrop}});
  // An accept ends only its own base chain, so a later one can still drop. Traced for port 4433:
  // it lies outside the set of 22 and 80-90, is not below 1024, and makes "!= 4433" false, so
  // those drops pass it by. With only state "new" accepted, the first datagram gets in but later
  // ones are "established" and fall to the drop policy. In the goto row, `sub` matches only TCP
  // 22, and its end leads to the policy of `input`, not to the accept written after the goto.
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
    // A helper that produced malformed JSON would make this parse throw and fail the test, rather
    // than be judged as a ruleset.
    const auto doc = nlohmann::json::parse(R"({"nftables": [)" + jf::join_json(c.objects) + "]}");
    const auto got = firewall::judge_admission(doc, c.protocol, c.port);
    // An undecided verdict is compared by a part of its reason, so the rest of the wording may
    // change. The other verdicts are compared as whole values, including the table, chain and
    // cause of a drop.
    if (const auto* want = std::get_if<ad::Undecided>(&c.want)) {
      const auto* u = std::get_if<ad::Undecided>(&got);
      // This must be an ASSERT because `u` is dereferenced next; it also ends the loop, so later
      // cases do not run after it fails.
      ASSERT_NE(u, nullptr) << c.what << ": index " << got.index();
      EXPECT_NE(u->reason.find(want->reason), std::string::npos) << c.what << ": " << u->reason;
    } else {
      EXPECT_EQ(got, c.want) << c.what << ": index " << got.index()
                             << (std::holds_alternative<ad::Undecided>(got) ? ": " + std::get<ad::Undecided>(got).reason
                                                                             : std::string());
    }
  }
}

}  // namespace
}  // namespace qel::client
