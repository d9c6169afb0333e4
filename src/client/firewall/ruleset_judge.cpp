/*
 * Decides whether a listed ruleset lets inbound traffic to a port through, by walking its rules
 * with three-valued answers instead of a real packet. judge_admission sorts the JSON entries into
 * chains, rules and base chains, orders the base chains as the hooks run, and walks each for new
 * and established flows over IPv4 and IPv6. A Walk asks eval_match about each match, which
 * compares what left_of knows of the packet with the rule's right side, and collects the outcomes
 * in a Fate. The rules are held as pointers into the parsed document, which must stay unchanged
 * during the walk.
 */
#include "client/firewall/ruleset_judge.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

namespace qel::client::firewall {

namespace {

using Json = nlohmann::json;

// Judging a whole ruleset for one kind of inbound traffic. A match is decided for the
// traffic (yes, no) or not (maybe); a rule counts only through what it surely does.
namespace ruleset_judge {

enum class Tri : std::uint8_t { no, yes, maybe };

// A sure `no` beats `maybe`: one failed match rules out the whole rule, however uncertain its
// other matches are.
Tri both(Tri a, Tri b) {
  if (a == Tri::no || b == Tri::no) return Tri::no;
  return a == Tri::maybe || b == Tri::maybe ? Tri::maybe : Tri::yes;
}
Tri negate(Tri a) { return a == Tri::yes ? Tri::no : a == Tri::no ? Tri::yes : Tri::maybe; }
// The mirror of both(): one sure hit in a set is enough, whatever the other elements answer.
Tri either(Tri a, Tri b) {
  if (a == Tri::yes || b == Tri::yes) return Tri::yes;
  return a == Tri::maybe || b == Tri::maybe ? Tri::maybe : Tri::no;
}

// One datagram or segment of the daemon's traffic, sent by a peer on another machine.
struct Packet {
  bool v6 = false;
  std::string ct;  // its conntrack state where the chain sits; empty: not known there
  std::string proto;
  std::uint16_t port = 0;
};

// Gives null for a non-object as well as for a missing key, so an oddly shaped listing leads to a
// doubt or a default and not to an exception.
const Json* member(const Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}
std::string text_at(const Json& o, const char* key) {
  const Json* v = member(o, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}
// A missing or non-integer value reads as 0, so a caller that must tell 0 from absent also has to
// ask member().
std::int64_t number_at(const Json& o, const char* key) {
  const Json* v = member(o, key);
  return v && v->is_number_integer() ? v->get<std::int64_t>() : 0;
}
// The key of a one-member expression such as {"accept": null}; empty for anything else.
std::string head_of(const Json& e) { return e.is_object() && e.size() == 1 ? e.begin().key() : std::string(); }
// Call it only once head_of has given a non-empty key; an empty object has no first member to
// refer to.
const Json& body_of(const Json& e) { return e.begin().value(); }
bool holds(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// What the left side of a match is for the packet.
struct Left {
  // `never` fails the match whatever its operator, `unknown` leaves it undecided, and the other
  // kinds are compared with the right side.
  enum class Kind : std::uint8_t { never, unknown, exact, not_these, address } kind = Kind::unknown;
  std::optional<std::int64_t> number;  // exact: the value as a number
  std::vector<std::string> names;      // exact: its spellings; not_these: values it surely is not
  bool source = false;                 // address: the sender's, else this host's
  bool v6 = false;
  std::string what;                    // for reasons: "ip saddr"
};

Left exact(std::string what, std::optional<std::int64_t> number, std::vector<std::string> names) {
  Left l;
  l.kind = Left::Kind::exact;
  l.what = std::move(what);
  l.number = number;
  l.names = std::move(names);
  return l;
}
// A listed value answers `no` and any other value `maybe`. Under `!=` the listed value therefore
// becomes a sure `yes`, while the others stay undecided.
Left not_these(std::string what, std::vector<std::string> names) {
  Left l;
  l.kind = Left::Kind::not_these;
  l.what = std::move(what);
  l.names = std::move(names);
  return l;
}
Left unknown(std::string what) {
  Left l;
  l.what = std::move(what);
  return l;
}
Left never() {
  Left l;
  l.kind = Left::Kind::never;
  return l;
}

bool is_transport(const std::string& p) {
  static const std::set<std::string> all{"udp", "tcp", "udplite", "sctp", "dccp", "icmp", "icmpv6", "igmp",
                                         "ah",  "esp", "comp"};
  return all.count(p) > 0;
}

// Turns the left side of a match, or the key of a verdict map, into what is known about the
// packet. Whatever is not modelled here becomes `unknown`, which ends as a doubt and never as a
// wrong certainty.
Left left_of(const Json& left, const Packet& p) {
  const std::string h = head_of(left);
  if (h.empty()) return unknown("an expression");
  const Json& b = body_of(left);
  // The IP protocol numbers of UDP and TCP; whatever is not "udp" is taken as TCP.
  const std::int64_t proto_number = p.proto == "udp" ? 17 : 6;
  if (h == "payload") {
    const std::string protocol = text_at(b, "protocol"), field = text_at(b, "field");
    if (protocol.empty()) return unknown("raw payload");
    const std::string what = protocol + " " + field;
    // A header of another protocol: nft's implied dependency never matches.
    if (is_transport(protocol) && protocol != p.proto) return never();
    // The same for the IP version: `ip saddr` on an IPv6 packet cannot match, not even with `!=`.
    if ((protocol == "ip" && p.v6) || (protocol == "ip6" && !p.v6)) return never();
    // `th` names the transport header without saying which protocol, so its destination port is
    // the packet's port for UDP and TCP alike.
    if ((is_transport(protocol) || protocol == "th") && field == "dport") return exact(what, p.port, {});
    if ((protocol == "ip" && field == "protocol") || (protocol == "ip6" && field == "nexthdr"))
      return exact(what, proto_number, {p.proto});
    if ((protocol == "ip" || protocol == "ip6") && field == "version") return exact(what, p.v6 ? 6 : 4, {});
    if ((protocol == "ip" || protocol == "ip6") && (field == "saddr" || field == "daddr")) {
      Left l;
      l.kind = Left::Kind::address;
      l.source = field == "saddr";
      l.v6 = p.v6;
      l.what = what;
      return l;
    }
    return unknown(what);
  }
  if (h == "meta") {
    const std::string key = text_at(b, "key"), what = "meta " + key;
    if (key == "l4proto") return exact(what, proto_number, {p.proto});
    // Both the number and the name are kept, since a listing may spell the value either way; the
    // protocol key below does the same with EtherTypes.
    if (key == "nfproto") return exact(what, p.v6 ? 10 : 2, {p.v6 ? "ipv6" : "ipv4"});
    if (key == "protocol") return exact(what, p.v6 ? 0x86dd : 0x0800, {p.v6 ? "ip6" : "ip"});
    // The peer is on another machine, so `iifname "lo"` is a sure no and `iifname != "lo"` a sure
    // yes, while `iifname "eth0"` stays a maybe.
    if (key == "iif" || key == "iifname") return not_these(what, {"lo"});
    if (key == "iiftype") return not_these(what, {"loopback"});
    if (key == "pkttype") return exact(what, 0, {"host"});
    return unknown(what);
  }
  if (h == "ct") {
    const std::string key = text_at(b, "key"), what = "ct " + key;
    // A key tied to one direction of the flow is not modelled.
    if (member(b, "dir")) return unknown(what);
    if (key == "state" && !p.ct.empty()) return exact(what, std::nullopt, {p.ct});
    // No address translation happens to it unless a rule qel cannot judge does it.
    if (key == "status") return not_these(what, {"dnat", "snat"});
    return unknown(what);
  }
  if (h == "fib") {
    const std::string result = text_at(b, "result"), what = "fib " + result;
    // The flags may be listed as one string or as an array; both are brought into one list.
    std::vector<std::string> flags;
    if (const Json* f = member(b, "flags")) {
      if (f->is_string()) flags.push_back(f->get<std::string>());
      if (f->is_array())
        for (const auto& x : *f)
          if (x.is_string()) flags.push_back(x.get<std::string>());
    }
    // Only the lone flag `daddr` qualifies: with a further flag the lookup asks a narrower
    // question, and the answer is left unknown.
    if (result == "type" && flags == std::vector<std::string>{"daddr"}) return exact(what, std::nullopt, {"local"});
    // The reverse-path check: the daemon answers its peers, so a route back exists.
    if (result == "oif" && holds(flags, "saddr") && !holds(flags, "daddr")) return not_these(what, {"false", "0"});
    return unknown(what);
  }
  return unknown(h);
}

// An IPv4 address fills the first four bytes and the rest stay zero, so both families share one
// comparison.
struct Ip {
  std::array<std::uint8_t, 16> bytes{};
};
// Text of the other family, or a host name, gives nothing; inet_pton returns 1 only for a valid
// address of the family asked for.
std::optional<Ip> parse_ip(const std::string& text, bool v6) {
  Ip ip;
  if (::inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  return ip;
}
// Compares the first `len` bits, highest bit first: bit 9 is in byte 1 at shift 6. `len` must not
// exceed 128.
bool same_bits(const Ip& a, const Ip& b, unsigned len) {
  for (unsigned i = 0; i < len; ++i) {
    const unsigned at = i / 8, shift = 7 - i % 8;
    if (((a.bytes[at] >> shift) & 1u) != ((b.bytes[at] >> shift) & 1u)) return false;
  }
  return true;
}
// Whether every address of `ip`/`len` is one a peer's traffic to this host never has:
// loopback and multicast, as source or destination, and the broadcast destination.
bool never_ours(const Ip& ip, unsigned len, bool v6, bool source) {
  struct Span {
    const char* addr;
    unsigned len;
  };
  static const Span v4[] = {{"127.0.0.0", 8}, {"224.0.0.0", 4}, {"255.255.255.255", 32}};
  static const Span v6s[] = {{"::1", 128}, {"ff00::", 8}};
  const Span* begin = v6 ? std::begin(v6s) : std::begin(v4);
  // A source address is not checked against broadcast, which is done by stopping after two spans;
  // the broadcast entry therefore has to stay last in `v4`.
  const Span* end = v6 ? std::end(v6s) : (source ? std::begin(v4) + 2 : std::end(v4));
  for (const Span* s = begin; s != end; ++s) {
    auto special = parse_ip(s->addr, v6);
    if (special && len >= s->len && same_bits(ip, *special, s->len)) return true;
  }
  return false;
}

// Neither the peer's address nor this host's is known, so a specific address gives `no` when it is
// excluded and `maybe` otherwise. Only a prefix of length 0 gives `yes`.
Tri address_has(const Left& l, const Json& e) {
  const unsigned full = l.v6 ? 128 : 32;
  if (e.is_string()) {
    auto ip = parse_ip(e.get<std::string>(), l.v6);
    return ip && never_ours(*ip, full, l.v6, l.source) ? Tri::no : Tri::maybe;
  }
  if (const Json* pre = member(e, "prefix")) {
    const std::int64_t len = number_at(*pre, "len");
    if (len == 0 && member(*pre, "len")) return Tri::yes;
    auto ip = parse_ip(text_at(*pre, "addr"), l.v6);
    if (ip && len > 0 && len <= static_cast<std::int64_t>(full) &&
        never_ours(*ip, static_cast<unsigned>(len), l.v6, l.source))
      return Tri::no;
    return Tri::maybe;
  }
  if (const Json* range = member(e, "range"); range && range->is_array() && range->size() == 2 &&
                                              (*range)[0].is_string() && (*range)[1].is_string()) {
    auto lo = parse_ip((*range)[0].get<std::string>(), l.v6), hi = parse_ip((*range)[1].get<std::string>(), l.v6);
    // Both ends in one excluded block: so is everything between.
    if (lo && hi && never_ours(*lo, full, l.v6, l.source) && never_ours(*hi, full, l.v6, l.source)) {
      for (unsigned len : {4u, 8u, 32u, 128u})
        if (len <= full && same_bits(*lo, *hi, len) && never_ours(*lo, len, l.v6, l.source)) return Tri::no;
    }
    return Tri::maybe;
  }
  return Tri::maybe;
}

// Declared ahead because sets may nest: any_element and element_has call each other.
Tri element_has(const Left& l, const Json& e);

Tri any_element(const Left& l, const Json& items) {
  // Starting from `no` means that an empty set matches nothing.
  Tri t = Tri::no;
  for (const auto& x : items) t = either(t, element_has(l, x));
  return t;
}

// Whether the right side's value (or one of its set's) is the packet's.
Tri element_has(const Left& l, const Json& e) {
  // A set may come wrapped as {"set": [...]} or as a bare array.
  if (const Json* s = member(e, "set"); s && s->is_array()) return any_element(l, *s);
  if (e.is_array()) return any_element(l, e);
  if (e.is_string() && e.get<std::string>().starts_with("@")) return Tri::maybe;  // a named set
  if (l.kind == Left::Kind::address) return address_has(l, e);
  // The value is compared by its spelling, so the number 0 and the string "0" both meet the name
  // "0", and a JSON false meets "false".
  if (l.kind == Left::Kind::not_these) {
    std::string spelled;
    if (e.is_string()) spelled = e.get<std::string>();
    else if (e.is_boolean()) spelled = e.get<bool>() ? "true" : "false";
    else if (e.is_number_integer()) spelled = std::to_string(e.get<std::int64_t>());
    return !spelled.empty() && holds(l.names, spelled) ? Tri::no : Tri::maybe;
  }
  if (l.kind != Left::Kind::exact) return Tri::maybe;
  if (e.is_number_integer()) return l.number && *l.number == e.get<std::int64_t>() ? Tri::yes : Tri::no;
  // Names are tried first, then the digits: for a UDP packet both "udp" and "17" match `meta
  // l4proto`.
  if (e.is_string()) {
    const std::string s = e.get<std::string>();
    if (holds(l.names, s)) return Tri::yes;
    if (l.number && s == std::to_string(*l.number)) return Tri::yes;
    return Tri::no;
  }
  // Both ends belong to the range: port 5000 is in 4000-5000.
  if (const Json* r = member(e, "range"); r && r->is_array() && r->size() == 2 && (*r)[0].is_number_integer() &&
                                          (*r)[1].is_number_integer() && l.number) {
    return (*r)[0].get<std::int64_t>() <= *l.number && *l.number <= (*r)[1].get<std::int64_t>() ? Tri::yes : Tri::no;
  }
  return Tri::maybe;
}

// `doubt` is shared by all conditions of one rule and filled only while empty, so it names the
// first one that could not be decided.
Tri eval_match(const Json& m, const Packet& p, std::string& doubt) {
  const Json* left = member(m, "left");
  const Json* right = member(m, "right");
  if (!left || !right) {
    if (doubt.empty()) doubt = "a match qel cannot read";
    return Tri::maybe;
  }
  const Left l = left_of(*left, p);
  // Settled before the operator is read; otherwise `!=` would turn a header the packet does not
  // have into a match.
  if (l.kind == Left::Kind::never) return Tri::no;
  const std::string op = text_at(m, "op");
  Tri t = Tri::maybe;
  // An operator not handled below leaves `t` at `maybe`, as does an ordering test without an
  // integer on both sides.
  if (l.kind != Left::Kind::unknown) {
    if (op == "==" || op == "in") {
      t = element_has(l, *right);
    } else if (op == "!=") {
      t = negate(element_has(l, *right));
    } else if (l.kind == Left::Kind::exact && l.number && right->is_number_integer()) {
      const std::int64_t a = *l.number, b = right->get<std::int64_t>();
      if (op == "<") t = a < b ? Tri::yes : Tri::no;
      else if (op == ">") t = a > b ? Tri::yes : Tri::no;
      else if (op == "<=") t = a <= b ? Tri::yes : Tri::no;
      else if (op == ">=") t = a >= b ? Tri::yes : Tri::no;
    }
  }
  if (t == Tri::maybe && doubt.empty()) {
    doubt = "a match on " + l.what;
    if (right->is_string() && right->get<std::string>().starts_with("@"))
      doubt += " against the set " + right->get<std::string>();
  }
  return t;
}

using ChainKey = std::tuple<std::string, std::string, std::string>;  // family, table, chain

// Chains are kept apart from rules so that a chain with no rules can be told from a jump target
// that is not listed at all.
struct Ruleset {
  std::set<ChainKey> chains;
  std::map<ChainKey, std::vector<const Json*>> rules;  // in listing order
};

// What may become of the packet in a chain.
struct Fate {
  // These outcomes do not exclude each other: a conditional accept followed by a drop sets both
  // `accept` and `drop`.
  bool accept = false;
  bool falls = false;                    // it may reach the chain's end or a return
  std::optional<std::string> drop;       // where it may be dropped
  std::optional<std::string> undecided;  // why its fate cannot be told
  std::optional<std::string> doubt;      // the first rule that may or may not act
  void merge(const Fate& o) {
    accept = accept || o.accept;
    falls = falls || o.falls;
    // The earliest drop and reasons are kept, so the final message points at the first rule
    // involved.
    if (!drop) drop = o.drop;
    if (!undecided) undecided = o.undecided;
    if (!doubt) doubt = o.doubt;
  }
};

// One walk serves one base chain and one packet. `stack` holds the chains being walked, the base
// chain first; it catches loops and tells rule_at when to name a chain.
struct Walk {
  const Ruleset& rs;
  const Packet& p;
  std::vector<ChainKey> stack;

  std::string rule_at(const Json& rule, const ChainKey& k) const {
    std::string at = "rule handle " + std::to_string(number_at(rule, "handle"));
    if (!stack.empty() && k != stack.front()) at += " in chain " + std::get<2>(k);
    return at;
  }

  // A verdict statement's fate; false when `e` is no verdict. `goes_on`: the packet
  // may carry on with the next rule.
  bool verdict(const std::string& h, const Json& e, const ChainKey& k, const std::string& at, Fate& v,
               bool& goes_on) {
    if (h == "accept") {
      v.accept = true;
    } else if (h == "drop" || h == "reject") {
      // A reject counts as a drop, since the traffic does not get in either way.
      v.drop = at;
    } else if (h == "return") {
      v.falls = true;
    } else if (h == "continue") {
      goes_on = true;
    } else if (h == "jump" || h == "goto") {
      const std::string target = text_at(body_of(e), "target");
      // The target's fate replaces `v` whole, so a drop inside it keeps the handle and chain of
      // the rule that drops, not those of the jump.
      v = chain({std::get<0>(k), std::get<1>(k), target});
      // After a jump the packet comes back on a return; after a goto this chain returns.
      if (h == "jump") {
        // What falls out of the target resumes at the next rule here. `falls` is cleared because
        // this chain has not ended; left set, it would bring in the base chain's policy too early.
        // A goto keeps it set.
        goes_on = v.falls;
        v.falls = false;
      }
    } else if (h == "vmap") {
      const Json& b = body_of(e);
      const Json* key = member(b, "key");
      const Json* data = member(b, "data");
      const Json* set = data ? member(*data, "set") : nullptr;
      // A map given by name has its elements elsewhere, so there is no array to search and the
      // rule is undecided.
      if (!key || !set || !set->is_array()) {
        v.undecided = at + " uses a verdict map qel cannot read";
        return true;
      }
      // The packet lacks the header the key is read from, so the lookup gives no verdict and the
      // next rule follows.
      const Left l = left_of(*key, p);
      if (l.kind == Left::Kind::never) {
        goes_on = true;
        return true;
      }
      for (const auto& pair : *set) {
        if (!pair.is_array() || pair.size() != 2) continue;
        // Elements are tried in order up to the first that is not a sure `no`. For UDP, a map of
        // tcp to drop and udp to accept passes over the first pair and accepts on the second; an
        // undecided key ends the search, as it might be the one that applies.
        const Tri t = l.kind == Left::Kind::unknown ? Tri::maybe : element_has(l, pair[0]);
        if (t == Tri::maybe) {
          v.undecided = at + " uses a verdict map on " + l.what + " that qel cannot decide";
          return true;
        }
        if (t == Tri::yes) {
          const std::string vh = head_of(pair[1]);
          // The mapped verdict goes through this same function, so a jump or goto inside a map
          // walks its target too.
          if (!verdict(vh, pair[1], k, at, v, goes_on)) v.undecided = at + " maps to `" + vh + "`";
          return true;
        }
      }
      goes_on = true;  // no element: no verdict
    } else {
      return false;
    }
    return true;
  }

  // Collects what may become of the packet over all rules of one chain. It stops at a verdict that
  // surely applies or at the first thing it cannot evaluate; a chain that is merely uncertain is
  // walked on, so later outcomes are added to the earlier ones.
  Fate chain(const ChainKey& k) {
    Fate f;
    const std::string name = std::get<2>(k);
    if (!rs.chains.count(k)) {
      f.undecided = "chain " + name + " is jumped to but not listed";
      return f;
    }
    // A chain already on the stack means a loop. The depth limit also bounds the recursion: at
    // most 17 chains are on the stack at once. Nothing has been pushed yet, so these early returns
    // need no pop.
    if (std::find(stack.begin(), stack.end(), k) != stack.end() || stack.size() > 16) {
      f.undecided = "chain " + name + " is jumped to in a loop or too deep";
      return f;
    }
    stack.push_back(k);
    auto it = rs.rules.find(k);
    // Stands in for a chain that is listed without rules, which is then walked as empty and falls
    // through.
    const std::vector<const Json*> none;
    for (const Json* rule : it == rs.rules.end() ? none : it->second) {
      const std::string at = rule_at(*rule, k);
      const Json* expr = member(*rule, "expr");
      if (!expr || !expr->is_array()) {
        f.undecided = at + " cannot be read";
        break;
      }
      // A rule without conditions surely applies.
      Tri cond = Tri::yes;
      std::string doubt;
      bool ends = false;
      for (const auto& e : *expr) {
        const std::string h = head_of(e);
        if (h == "match") {
          cond = both(cond, eval_match(body_of(e), p, doubt));
          // Leaves only this rule. Its later statements do not run, so one that cannot be
          // evaluated does no harm after a sure `no`.
          if (cond == Tri::no) break;
          continue;
        }
        // Counting and logging leave the packet's fate alone.
        if (h == "counter" || h == "log") continue;
        if (h == "xt" && text_at(body_of(e), "type") == "target" &&
            (text_at(body_of(e), "name") == "LOG" || text_at(body_of(e), "name") == "NFLOG"))
          continue;
        // Conditions on rates, quotas and set contents: either way for a given packet.
        if (h == "limit" || h == "quota" || h == "meter" || h == "set" || h == "map" || h == "ct count" ||
            (h == "xt" && text_at(body_of(e), "type") == "match")) {
          // Being only `maybe`, such a condition cannot end the walk: after a rate-limited accept
          // the following rules still count.
          cond = both(cond, Tri::maybe);
          if (doubt.empty()) doubt = "a `" + h + "` condition";
          continue;
        }
        Fate v;
        bool goes_on = false;
        if (!verdict(h, e, k, at, v, goes_on)) {
          // This holds even when the conditions are only `maybe`, as the statement might run and
          // its effect is not known.
          f.undecided = at + " does `" + (h.empty() ? std::string("an expression") : h) +
                        "`, which qel does not evaluate";
          break;
        }
        // Merged whether the rule surely applies or only may. With a doubtful accept followed by a
        // plain drop the fate holds both, and judge_admission reports that the traffic may be
        // dropped.
        f.merge(v);
        const bool acts = v.accept || v.falls || v.drop || v.undecided;
        // A doubt counts only if the verdict changes the fate; a `continue` under an uncertain
        // condition makes no difference.
        if (cond == Tri::maybe && acts && !f.doubt) f.doubt = at + " (" + doubt + ")";
        // Only a sure rule whose verdict does not carry on ends the chain; otherwise the next rule
        // may still see the packet.
        ends = cond == Tri::yes && !goes_on;
        break;  // nothing after a verdict runs
      }
      if (f.undecided || ends) {
        stack.pop_back();
        return f;
      }
    }
    // No rule surely ended the walk, so the packet may reach the end: the policy for a base chain,
    // the caller for any other.
    f.falls = true;
    stack.pop_back();
    return f;
  }
};

// The kernel does not run the chains of a dormant table. The flag may be listed as a string, as an
// array or as the low bit of a number.
bool dormant(const Json& table) {
  const Json* flags = member(table, "flags");
  if (!flags) return false;
  if (flags->is_string()) return flags->get<std::string>() == "dormant";
  if (flags->is_number_integer()) return (flags->get<std::int64_t>() & 1) != 0;
  if (flags->is_array())
    for (const auto& f : *flags)
      if (f.is_string() && f.get<std::string>() == "dormant") return true;
  return false;
}

// The order in which the hooks see a packet for this host; -1: one it never passes.
int stage_of(const std::string& family, const std::string& hook) {
  static const std::set<std::string> families{"ip", "ip6", "inet", "netdev", "bridge"};
  if (!families.count(family)) return -1;
  if (hook == "ingress") return 0;
  // Bridge hooks come before the IP ones: bridge prerouting 1, bridge input 2, then prerouting 3
  // and input 4 for the other families.
  if (hook == "prerouting") return family == "bridge" ? 1 : 3;
  if (hook == "input") return family == "bridge" ? 2 : 4;
  // Forward, output and the like are not passed by traffic to this host, so their base chains are
  // not judged.
  return -1;
}

// `policy` is empty when the listing gives none; judge_admission then treats it as accept.
struct Base {
  ChainKey key;
  int stage = 0;
  std::int64_t prio = 0;
  std::string type, policy;
};

// The conntrack state a chain sees: none is attached before conntrack runs (prerouting
// at priority -200), and the kernel then reports "invalid".
std::string ct_seen(const Base& b, const std::string& state) {
  // An empty state makes `ct state` matches undecided, which is used where the state cannot be
  // told.
  if (std::get<0>(b.key) == "bridge") return {};
  // A prerouting chain at priority -300 sees "invalid" and one at -150 the flow's real state; at
  // exactly -200 the order against conntrack is not known.
  if (b.stage == 0 || (b.stage == 3 && b.prio < -200)) return "invalid";
  if (b.stage == 3 && b.prio == -200) return {};
  return state;
}

std::string chain_text(const ChainKey& k) {
  return "table " + std::get<0>(k) + " " + std::get<1>(k) + ", chain " + std::get<2>(k);
}

}  // namespace ruleset_judge

}  // namespace

std::optional<Json> parse_json(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Admission judge_admission(const nlohmann::json& doc, std::string_view protocol, std::uint16_t port) {
  namespace rj = ruleset_judge;
  const Json* list = rj::member(doc, "nftables");
  if (!list || !list->is_array()) return admission::Undecided{"the listing holds no nftables array"};
  rj::Ruleset rs;
  // Applied only after the whole listing is read, so a table's entry need not come before its
  // chains.
  std::set<std::pair<std::string, std::string>> asleep;
  std::vector<rj::Base> bases;
  for (const auto& o : *list) {
    if (const Json* t = rj::member(o, "table")) {
      if (rj::dormant(*t)) asleep.insert({rj::text_at(*t, "family"), rj::text_at(*t, "name")});
    } else if (const Json* c = rj::member(o, "chain")) {
      rj::ChainKey key{rj::text_at(*c, "family"), rj::text_at(*c, "table"), rj::text_at(*c, "name")};
      rs.chains.insert(key);
      // A chain without a hook is not judged by itself; it counts only when a jump or goto leads
      // to it.
      const std::string hook = rj::text_at(*c, "hook");
      const int stage = hook.empty() ? -1 : rj::stage_of(std::get<0>(key), hook);
      if (stage >= 0)
        bases.push_back({key, stage, rj::number_at(*c, "prio"), rj::text_at(*c, "type"), rj::text_at(*c, "policy")});
    } else if (const Json* r = rj::member(o, "rule")) {
      // Rules are evaluated in the order they are appended here. Only pointers are stored, so
      // `doc` must not change meanwhile.
      rs.rules[{rj::text_at(*r, "family"), rj::text_at(*r, "table"), rj::text_at(*r, "chain")}].push_back(r);
    }
  }
  std::erase_if(bases, [&](const rj::Base& b) { return asleep.count({std::get<0>(b.key), std::get<1>(b.key)}) > 0; });
  // The stable sort keeps the listing order of chains with equal stage and priority, so the same
  // listing always gives the same answer.
  std::stable_sort(bases.begin(), bases.end(), [](const rj::Base& a, const rj::Base& b) {
    return a.stage != b.stage ? a.stage < b.stage : a.prio < b.prio;
  });
  // The first doubt is remembered, not returned at once, because a sure drop found in a later
  // chain or flow outranks it.
  std::optional<std::string> doubt;
  for (bool v6 : {false, true}) {
    for (const char* flow : {"new", "established"}) {
      const std::string state = flow;
      const std::string traffic = std::string(v6 ? " (IPv6, " : " (IPv4, ") + state + " flow)";
      for (const auto& b : bases) {
        const std::string& family = std::get<0>(b.key);
        // Chains of the families ip and ip6 see only their own IP version; the other families are
        // judged for both.
        if ((family == "ip" && v6) || (family == "ip6" && !v6)) continue;
        // Address translation chains see the first packet of a flow only.
        if (b.type == "nat" && state != "new") continue;
        // Built anew for each chain, because the conntrack state depends on where the chain sits.
        const rj::Packet p{v6, rj::ct_seen(b, state), std::string(protocol), port};
        rj::Walk walk{rs, p, {}};
        rj::Fate f = walk.chain(b.key);
        // Falling off a base chain means meeting its policy. A drop already found in a rule is
        // kept as the place to report, even if the policy drops too.
        if (f.falls) {
          if (b.policy == "drop") {
            if (!f.drop) f.drop = "drop policy";
          } else {
            f.accept = true;
          }
        }
        // A sure drop needs every way through the chain to end in one; a single possible accept
        // makes it a doubt instead.
        if (!f.undecided && f.drop && !f.accept)
          return admission::Dropped{family + " " + std::get<1>(b.key), std::get<2>(b.key), *f.drop};
        // Nothing in this chain can drop the traffic, so the next base chain has its turn: an
        // accept here settles only this chain.
        if (!f.undecided && !f.drop) continue;
        if (!doubt)
          doubt = rj::chain_text(b.key) + ": " +
                  (f.undecided ? *f.undecided
                               : "it may be dropped (" + *f.drop + "), depending on " +
                                     f.doubt.value_or(std::string("what qel cannot decide"))) +
                  traffic;
        // A statement qel does not evaluate may change the packet for the chains after it.
        if (f.undecided) break;
      }
    }
  }
  if (doubt) return admission::Undecided{*doubt};
  return admission::Admitted{};
}

}  // namespace qel::client::firewall
