/*
 * Finds out whether the host's nftables ruleset admits UDP to a port and, when it does not, writes
 * the commands that would open it. query_udp_rule fetches the listing, and udp_rule_verdict parses
 * it and turns judge_admission's answer into a verdict. The install and daemon entry points both
 * build on these two. The ruleset is only read here: the commands are returned as text and not
 * run.
 */
#include "client/firewall/udp_rule.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/firewall/nft.hpp"
#include "client/firewall/ruleset_judge.hpp"
#include "proto/text.hpp"

namespace qel::client::firewall {

// On success only the listing is set, on failure only the reason, which udp_rule_verdict passes on
// as Unknown.
UdpRuleQuery query_udp_rule() {
  RunFailure why;
  auto r = run_program("nft", {"-j", "list", "ruleset"}, "", &why);
  if (!r) return {std::nullopt, "`nft -j list ruleset` could not be run: " + why.text};
  if (r->code != 0)
    return {std::nullopt, "`nft -j list ruleset` failed with exit code " + std::to_string(r->code) + ": " +
                              std::string(proto::text::trim(r->err))};
  return {r->out};
}

namespace {

using Json = nlohmann::json;

// A name from the ruleset as one shell word: as it is when plain, else single-quoted.
std::string shell_word(const std::string& s) {
  // An empty name is not plain and becomes '', so it still takes up one argument.
  const bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == '/';
  });
  if (plain) return s;
  std::string out = "'";
  // A quote inside the name closes the quoting, adds an escaped quote and opens it again: a'b
  // becomes 'a'\''b'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The commands that admit UDP to `port` in every chain that drops it, starting with
// `first`: each puts an accept first in its chain, and the ruleset is judged again as
// if it were there, so that the fix is complete when two tables drop the port.
std::string admitting_fix(Json doc, admission::Dropped first, std::uint16_t port) {
  std::vector<std::string> commands;
  std::set<std::pair<std::string, std::string>> done;
  std::optional<admission::Dropped> d = std::move(first);
  // A chain is handled once. If it is still reported as dropping after its accept was added, the
  // insert fails and the loop ends instead of repeating the command.
  while (d && done.insert({d->table, d->chain}).second) {
    // The judge gives family and name in one string: "inet fw" is split at the first space into
    // `inet` and `fw`.
    const auto space = d->table.find(' ');
    const std::string family = d->table.substr(0, space);
    const std::string name = space == std::string::npos ? std::string() : d->table.substr(space + 1);
    commands.push_back("nft insert rule " + shell_word(family) + " " + shell_word(name) + " " + shell_word(d->chain) +
                       " udp dport " + std::to_string(port) + " accept");
    // Built in the shape of nft's own JSON, so the judge reads it like a listed rule.
    Json match = Json::object();
    match["op"] = "==";
    match["left"] = Json{{"payload", Json{{"protocol", "udp"}, {"field", "dport"}}}};
    match["right"] = port;
    Json accept = Json::object();
    accept["accept"] = nullptr;
    Json rule = Json::object();
    rule["family"] = family;
    rule["table"] = name;
    rule["chain"] = d->chain;
    rule["handle"] = 0;
    rule["expr"] = Json::array({Json{{"match", match}}, accept});
    Json& list = doc["nftables"];
    // The front of the listing makes it the first rule of its chain, as `nft insert` would. It may
    // precede the chain's own entry, since the judge gathers chains and rules separately.
    list.insert(list.begin(), Json{{"rule", rule}});
    const Admission again = judge_admission(doc, "udp", port);
    d.reset();
    // Only a further sure drop calls for another command; an admitted or undecided result ends the
    // loop.
    if (const auto* next = std::get_if<admission::Dropped>(&again)) d = *next;
  }
  std::string out;
  // Joined with `&&`, so a command runs only if the one before it succeeded.
  for (const auto& c : commands) out += (out.empty() ? "" : " && ") + c;
  return out + "   # run elevated";
}

}  // namespace

store::InboundVerdict udp_rule_verdict(const UdpRuleQuery& q, std::uint16_t port) {
  using V = store::InboundVerdict;
  if (!q.listing) return V::Unknown{q.failure.empty() ? std::string("the ruleset could not be read") : q.failure};
  auto doc = parse_json(*q.listing);
  if (!doc) return V::Unknown{std::string("`nft -j list ruleset` printed no JSON that qel can read")};
  const Admission a = judge_admission(*doc, "udp", port);
  // `d` points into `a` and not into `doc`, so the document can be moved on while `d` is still
  // read.
  if (const auto* d = std::get_if<admission::Dropped>(&a))
    return V::Blocked{"nftables (table " + d->table + ", chain " + d->chain + ", " + d->where + ")",
                      admitting_fix(std::move(*doc), *d, port)};
  if (const auto* u = std::get_if<admission::Undecided>(&a)) return V::Unknown{u->reason};
  return V::Ok{};
}

UdpRuleInstallOutcome ensure_udp_rule_for_install(std::string_view, std::optional<std::uint16_t> port,
                                                  const std::optional<store::InboundVerdict>& recorded) {
  namespace io = install_outcome;
  using V = store::InboundVerdict;
  // Checked before anything else, so with the opt-out set not even the listing is run.
  if (std::getenv("QEL_INSTALL_NO_FIREWALL")) return io::Gated{};
  if (!port || *port == 0) return io::Unchanged{};
  const UdpRuleQuery q = query_udp_rule();
  // A recorded verdict is used only when the ruleset could not be read now; a fresh listing
  // outranks it.
  const V verdict = !q.listing && recorded ? *recorded : udp_rule_verdict(q, *port);
  // A blocked port is reported as Skipped, with the commands for the user to run; Ok and Unknown
  // both count as Unchanged.
  if (const auto* b = std::get_if<V::Blocked>(&verdict.value)) return io::Skipped{b->fix, verdict};
  return io::Unchanged{};
}

// The opt-out is not consulted here, as it concerns changes and this only reads.
store::InboundVerdict ensure_udp_rule_for_daemon(std::string_view, std::uint16_t port) {
  return udp_rule_verdict(query_udp_rule(), port);
}

}  // namespace qel::client::firewall
