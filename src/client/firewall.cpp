/*
 * Judges from `nft -j list ruleset` whether the host admits the daemon's inbound traffic, and
 * keeps a pair of TCP accept rules in a table of its own. The listing is parsed to JSON and sorted
 * into base chains in the order a packet meets them; sample packets are then walked through those
 * chains in three-valued logic, giving admitted, dropped or undecided. The UDP half only reads,
 * and answers a drop with the commands that would open the port. The bootstrap half writes its
 * chain in one script, then reads the ruleset back and compares addresses before it reports
 * success. Both run their programs through one bounded runner, whose command prefix sits behind a
 * mutex.
 */
#include "client/firewall.hpp"

#include <arpa/inet.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "client/deelevate.hpp"
#include "platform/proc/child_pipes.hpp"
#include "platform/proc/process.hpp"
#include "platform/utf8.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"

namespace qel::client::firewall {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Process-wide overrides, read and written under `mu`. An empty prefix runs programs directly, and
// an unset `elevated` leaves the question to the platform.
struct Seams {
  std::mutex mu;
  std::vector<std::string> prefix;
  std::optional<bool> elevated;
};
Seams& seams() {
  static Seams s;
  return s;
}

// Gives a copy taken under the lock, so that a program started with it may run for seconds without
// holding up a caller that sets a new prefix.
std::vector<std::string> prefix() {
  std::lock_guard g(seams().mu);
  return seams().prefix;
}

// Turns a parse exception into an empty result, so that callers treat unreadable output as one
// more answer. The document given back must outlive any Ruleset built on it, since that one keeps
// pointers into it.
std::optional<Json> parse_json(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Judging a whole ruleset for one kind of inbound traffic. A match is decided for the
// traffic (yes, no) or not (maybe); a rule counts only through what it surely does.
namespace ruleset_judge {

// `yes` and `no` are given only when they hold for every packet of the kind being judged; whatever
// depends on an address, an interface or a set that is not known stays `maybe`.
enum class Tri : std::uint8_t { no, yes, maybe };

// A sure no outweighs a doubt: a rule whose port differs cannot act, whatever its unknown source
// match says. So no with maybe gives no, while yes with maybe gives maybe.
Tri both(Tri a, Tri b) {
  if (a == Tri::no || b == Tri::no) return Tri::no;
  return a == Tri::maybe || b == Tri::maybe ? Tri::maybe : Tri::yes;
}
// A doubt stays a doubt when turned round, so `!=` against an unknown value never becomes a
// decision.
Tri negate(Tri a) { return a == Tri::yes ? Tri::no : a == Tri::no ? Tri::yes : Tri::maybe; }
// The mirror of `both`, for sets: one element that surely matches settles it, however many others
// are in doubt.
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

// Null for a missing key and for anything that is no object; a key whose value is JSON null still
// gives a pointer. The pointer leads into the document and lasts only as long as it.
const Json* member(const Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}
// A missing member and one of another type both read as empty, so a comparison with a known word
// simply fails and nothing throws on an odd listing.
std::string text_at(const Json& o, const char* key) {
  const Json* v = member(o, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}
// Gives 0 for a missing member as well as for a real zero. Where the two differ in meaning, as for
// a prefix length, the caller has to ask `member` too.
std::int64_t number_at(const Json& o, const char* key) {
  const Json* v = member(o, key);
  return v && v->is_number_integer() ? v->get<std::int64_t>() : 0;
}
// The key of a one-member expression such as {"accept": null}; empty for anything else.
std::string head_of(const Json& e) { return e.is_object() && e.size() == 1 ? e.begin().key() : std::string(); }
// Valid only once `head_of` gave a name for the same expression, since it reads the first member
// without looking whether there is one.
const Json& body_of(const Json& e) { return e.begin().value(); }
bool holds(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// What the left side of a match is for the packet.
struct Left {
  // `never` fails the match whatever its operator, `exact` can be compared both ways, `not_these`
  // can only rule values out, and `address` is judged by block. `unknown` is the default, so a
  // Left that is not filled in leads to maybe and never to a decision.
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
// For a value known only by what it is not. Compared with a listed name it gives no, with any
// other name maybe; under `!=` the no turns into a yes, so `iifname != "lo"` surely matches while
// `iifname "eth0"` remains open.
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

// Decides which header matches can be ruled out because the packet carries another protocol. A
// protocol left off this list is not ruled out that way and ends as unknown instead.
bool is_transport(const std::string& p) {
  static const std::set<std::string> all{"udp", "tcp", "udplite", "sctp", "dccp", "icmp", "icmpv6", "igmp",
                                         "ah",  "esp", "comp"};
  return all.count(p) > 0;
}

// Translates the left side of a match into what is known of the packet. Each branch returns a
// definite kind only for the keys it understands; the rest fall to `unknown` with a name for the
// reason text, so a new nft expression makes the verdict less certain rather than wrong.
Left left_of(const Json& left, const Packet& p) {
  const std::string h = head_of(left);
  if (h.empty()) return unknown("an expression");
  const Json& b = body_of(left);
  // The IP protocol numbers of UDP and TCP. Anything but "udp" is taken as TCP here, so a third
  // protocol would need its own number before it could be judged.
  const std::int64_t proto_number = p.proto == "udp" ? 17 : 6;
  if (h == "payload") {
    const std::string protocol = text_at(b, "protocol"), field = text_at(b, "field");
    if (protocol.empty()) return unknown("raw payload");
    const std::string what = protocol + " " + field;
    // A header of another protocol: nft's implied dependency never matches.
    if (is_transport(protocol) && protocol != p.proto) return never();
    if ((protocol == "ip" && p.v6) || (protocol == "ip6" && !p.v6)) return never();
    // A transport protocol that gets this far is the packet's own, the others having returned
    // above, and `th` names whichever transport header is there. So `udp dport` and `th dport`
    // read the same port for a UDP packet.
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
    // The listing may spell these values as a number or as a word, so both are given: for an IPv4
    // packet `meta nfproto` equals 2 and also "ipv4".
    if (key == "l4proto") return exact(what, proto_number, {p.proto});
    if (key == "nfproto") return exact(what, p.v6 ? 10 : 2, {p.v6 ? "ipv6" : "ipv4"});
    if (key == "protocol") return exact(what, p.v6 ? 0x86dd : 0x0800, {p.v6 ? "ip6" : "ip"});
    // The sender is on another machine, so the packet did not come in over loopback; which
    // interface it did use is not known, and so no name can give a yes.
    if (key == "iif" || key == "iifname") return not_these(what, {"lo"});
    if (key == "iiftype") return not_these(what, {"loopback"});
    if (key == "pkttype") return exact(what, 0, {"host"});
    return unknown(what);
  }
  if (h == "ct") {
    const std::string key = text_at(b, "key"), what = "ct " + key;
    // With a direction the key asks about one side of the connection's tuple, which Packet does
    // not describe.
    if (member(b, "dir")) return unknown(what);
    if (key == "state" && !p.ct.empty()) return exact(what, std::nullopt, {p.ct});
    // No address translation happens to it unless a rule qel cannot judge does it.
    if (key == "status") return not_these(what, {"dnat", "snat"});
    return unknown(what);
  }
  if (h == "fib") {
    const std::string result = text_at(b, "result"), what = "fib " + result;
    std::vector<std::string> flags;
    if (const Json* f = member(b, "flags")) {
      if (f->is_string()) flags.push_back(f->get<std::string>());
      if (f->is_array())
        for (const auto& x : *f)
          if (x.is_string()) flags.push_back(x.get<std::string>());
    }
    // The flags must be exactly `daddr`. A lookup that also takes the interface into account is
    // another question, and falls through to unknown.
    if (result == "type" && flags == std::vector<std::string>{"daddr"}) return exact(what, std::nullopt, {"local"});
    // The reverse-path check: the daemon answers its peers, so a route back exists.
    if (result == "oif" && holds(flags, "saddr") && !holds(flags, "daddr")) return not_these(what, {"false", "0"});
    return unknown(what);
  }
  return unknown(h);
}

struct Ip {
  // An IPv4 address fills the first four bytes, in network order, and leaves the rest zero;
  // lengths passed along with it therefore count from the first byte for both families.
  std::array<std::uint8_t, 16> bytes{};
};
// Takes a bare address of the wanted family only. A host name, a network with its slash or an
// address of the other family gives nothing, which callers turn into maybe.
std::optional<Ip> parse_ip(const std::string& text, bool v6) {
  Ip ip;
  if (::inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  return ip;
}
// Compares the first `len` bits from the most significant on: bit 9 is byte 1, shift 6. A length
// of 0 is always equal, and `len` must not pass 128, the size of the array.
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
  // The broadcast address has to stay last: for a source the end pointer is set two entries in,
  // which leaves it out. An entry added in front of it would shift that cut.
  static const Span v4[] = {{"127.0.0.0", 8}, {"224.0.0.0", 4}, {"255.255.255.255", 32}};
  static const Span v6s[] = {{"::1", 128}, {"ff00::", 8}};
  const Span* begin = v6 ? std::begin(v6s) : std::begin(v4);
  const Span* end = v6 ? std::end(v6s) : (source ? std::begin(v4) + 2 : std::end(v4));
  for (const Span* s = begin; s != end; ++s) {
    auto special = parse_ip(s->addr, v6);
    if (special && len >= s->len && same_bits(ip, *special, s->len)) return true;
  }
  return false;
}

Tri address_has(const Left& l, const Json& e) {
  const unsigned full = l.v6 ? 128 : 32;
  if (e.is_string()) {
    auto ip = parse_ip(e.get<std::string>(), l.v6);
    return ip && never_ours(*ip, full, l.v6, l.source) ? Tri::no : Tri::maybe;
  }
  if (const Json* pre = member(e, "prefix")) {
    const std::int64_t len = number_at(*pre, "len");
    // `number_at` also gives 0 when the length is absent, and that must not count as a network
    // holding everything; hence the second look for the member itself.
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

Tri element_has(const Left& l, const Json& e);

// Starts from no, so an empty set matches nothing. With port 53 the set {22, 80} gives no and {22,
// 53} gives yes. Calls back into `element_has`, which lets sets nest.
Tri any_element(const Left& l, const Json& items) {
  Tri t = Tri::no;
  for (const auto& x : items) t = either(t, element_has(l, x));
  return t;
}

// Whether the right side's value (or one of its set's) is the packet's.
Tri element_has(const Left& l, const Json& e) {
  if (const Json* s = member(e, "set"); s && s->is_array()) return any_element(l, *s);
  if (e.is_array()) return any_element(l, e);
  // The expression holds only the set's name, not its elements, so membership stays open. This
  // comes before the tests by kind because it applies to each of them.
  if (e.is_string() && e.get<std::string>().starts_with("@")) return Tri::maybe;  // a named set
  if (l.kind == Left::Kind::address) return address_has(l, e);
  if (l.kind == Left::Kind::not_these) {
    std::string spelled;
    if (e.is_string()) spelled = e.get<std::string>();
    else if (e.is_boolean()) spelled = e.get<bool>() ? "true" : "false";
    else if (e.is_number_integer()) spelled = std::to_string(e.get<std::int64_t>());
    // A listed name is surely not the packet's value; any other may be. A value that could not be
    // spelled is left open as well.
    return !spelled.empty() && holds(l.names, spelled) ? Tri::no : Tri::maybe;
  }
  if (l.kind != Left::Kind::exact) return Tri::maybe;
  if (e.is_number_integer()) return l.number && *l.number == e.get<std::int64_t>() ? Tri::yes : Tri::no;
  if (e.is_string()) {
    const std::string s = e.get<std::string>();
    if (holds(l.names, s)) return Tri::yes;
    if (l.number && s == std::to_string(*l.number)) return Tri::yes;
    return Tri::no;
  }
  // Both ends are inclusive: port 1500 is in 1000-2000, and so are 1000 and 2000. Without a number
  // on the left the range cannot be compared and the answer is maybe.
  if (const Json* r = member(e, "range"); r && r->is_array() && r->size() == 2 && (*r)[0].is_number_integer() &&
                                          (*r)[1].is_number_integer() && l.number) {
    return (*r)[0].get<std::int64_t>() <= *l.number && *l.number <= (*r)[1].get<std::int64_t>() ? Tri::yes : Tri::no;
  }
  return Tri::maybe;
}

// Decides one match and, when it cannot, leaves the reason in `doubt`. The caller passes the same
// string for all matches of a rule, so only the first reason is kept and it is the one shown to
// the user.
Tri eval_match(const Json& m, const Packet& p, std::string& doubt) {
  const Json* left = member(m, "left");
  const Json* right = member(m, "right");
  if (!left || !right) {
    if (doubt.empty()) doubt = "a match qel cannot read";
    return Tri::maybe;
  }
  const Left l = left_of(*left, p);
  // Returned before the operator is looked at: a match on a header the packet lacks fails for `!=`
  // too. `tcp dport != 80` does not match a UDP packet, although the negation of no would say so.
  if (l.kind == Left::Kind::never) return Tri::no;
  const std::string op = text_at(m, "op");
  Tri t = Tri::maybe;
  if (l.kind != Left::Kind::unknown) {
    if (op == "==" || op == "in") {
      t = element_has(l, *right);
    } else if (op == "!=") {
      // The negation covers the whole set: port 53 against `!= { 22, 80 }` finds no element and so
      // gives yes, while an element in doubt keeps the result in doubt.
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

// An index over the parsed listing, not a copy: the rule pointers lead into the document, which
// has to stay alive and unchanged while a walk uses them. The order within each vector is the
// order in which the kernel tries the rules.
struct Ruleset {
  std::set<ChainKey> chains;
  std::map<ChainKey, std::vector<const Json*>> rules;  // in listing order
};

// What may become of the packet in a chain.
struct Fate {
  // Several fields can be set at once, because a rule that may or may not act adds its outcome and
  // the walk goes on. An uncertain accept followed by a sure drop leaves both `accept` and `drop`
  // set, which the judge reads as "may be dropped".
  bool accept = false;
  bool falls = false;                    // it may reach the chain's end or a return
  std::optional<std::string> drop;       // where it may be dropped
  std::optional<std::string> undecided;  // why its fate cannot be told
  std::optional<std::string> doubt;      // the first rule that may or may not act
  // Outcomes add up, while each reason keeps the first one found, so the text names the earliest
  // rule responsible. Call it in rule order.
  void merge(const Fate& o) {
    accept = accept || o.accept;
    falls = falls || o.falls;
    if (!drop) drop = o.drop;
    if (!undecided) undecided = o.undecided;
    if (!doubt) doubt = o.doubt;
  }
};

// One walk serves one packet and one base chain. `stack` holds the chains being evaluated, the
// base chain in front, and is empty again when the outermost `chain` returns.
struct Walk {
  const Ruleset& rs;
  const Packet& p;
  std::vector<ChainKey> stack;

  // Leaves the chain out when the rule stands in the base chain, because the message built around
  // it already names that one; a rule reached by a jump is given with its own chain.
  std::string rule_at(const Json& rule, const ChainKey& k) const {
    std::string at = "rule handle " + std::to_string(number_at(rule, "handle"));
    if (!stack.empty() && k != stack.front()) at += " in chain " + std::get<2>(k);
    return at;
  }

  // A verdict statement's fate; false when `e` is no verdict. `goes_on`: the packet
  // may carry on with the next rule.
  bool verdict(const std::string& h, const Json& e, const ChainKey& k, const std::string& at, Fate& v,
               bool& goes_on) {
    // Fills `v` as though the rule's conditions held; whether they do is weighed by `chain`
    // afterwards. Reject counts as a drop, since the packet does not arrive either way.
    if (h == "accept") {
      v.accept = true;
    } else if (h == "drop" || h == "reject") {
      v.drop = at;
    } else if (h == "return") {
      v.falls = true;
    } else if (h == "continue") {
      goes_on = true;
    } else if (h == "jump" || h == "goto") {
      const std::string target = text_at(body_of(e), "target");
      // The target is looked up under the same family and table, because a jump cannot leave its
      // table and two tables may use the same chain name.
      v = chain({std::get<0>(k), std::get<1>(k), target});
      // After a jump the packet comes back on a return; after a goto this chain returns.
      if (h == "jump") {
        // The called chain's `falls` means only that control comes back here, so it becomes
        // `goes_on` and is cleared. Left set, it would claim that the calling chain had reached
        // its own end and bring its policy into play.
        goes_on = v.falls;
        v.falls = false;
      }
    } else if (h == "vmap") {
      const Json& b = body_of(e);
      const Json* key = member(b, "key");
      const Json* data = member(b, "data");
      const Json* set = data ? member(*data, "set") : nullptr;
      if (!key || !set || !set->is_array()) {
        v.undecided = at + " uses a verdict map qel cannot read";
        return true;
      }
      const Left l = left_of(*key, p);
      // The key's header is not in the packet, so the lookup yields no verdict and the next rule
      // is tried.
      if (l.kind == Left::Kind::never) {
        goes_on = true;
        return true;
      }
      for (const auto& pair : *set) {
        if (!pair.is_array() || pair.size() != 2) continue;
        const Tri t = l.kind == Left::Kind::unknown ? Tri::maybe : element_has(l, pair[0]);
        // One doubtful element is enough to stop: each element may carry a different verdict, so
        // the outcome cannot be told even if a later element would surely match.
        if (t == Tri::maybe) {
          v.undecided = at + " uses a verdict map on " + l.what + " that qel cannot decide";
          return true;
        }
        if (t == Tri::yes) {
          const std::string vh = head_of(pair[1]);
          // The mapped verdict goes through this same method with the same `v` and `goes_on`, so a
          // map may lead to a jump and its return is handled as for a plain one.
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

  Fate chain(const ChainKey& k) {
    Fate f;
    const std::string name = std::get<2>(k);
    if (!rs.chains.count(k)) {
      f.undecided = "chain " + name + " is jumped to but not listed";
      return f;
    }
    // Ends the recursion on a cycle or a very long chain of jumps. The result is undecided and not
    // a drop, since nothing was learned of the packet.
    if (std::find(stack.begin(), stack.end(), k) != stack.end() || stack.size() > 16) {
      f.undecided = "chain " + name + " is jumped to in a loop or too deep";
      return f;
    }
    stack.push_back(k);
    auto it = rs.rules.find(k);
    const std::vector<const Json*> none;
    for (const Json* rule : it == rs.rules.end() ? none : it->second) {
      const std::string at = rule_at(*rule, k);
      const Json* expr = member(*rule, "expr");
      if (!expr || !expr->is_array()) {
        f.undecided = at + " cannot be read";
        break;
      }
      // A rule with no conditions applies to everything, so the start is yes; each match can only
      // weaken it.
      Tri cond = Tri::yes;
      std::string doubt;
      bool ends = false;
      for (const auto& e : *expr) {
        const std::string h = head_of(e);
        if (h == "match") {
          cond = both(cond, eval_match(body_of(e), p, doubt));
          // What follows a failed match in a rule does not run, so a statement that cannot be
          // evaluated does no harm behind a match on another port.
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
          cond = both(cond, Tri::maybe);
          if (doubt.empty()) doubt = "a `" + h + "` condition";
          continue;
        }
        Fate v;
        bool goes_on = false;
        // A statement that is neither condition nor verdict may alter the packet or its path, so
        // the walk gives up even if the rule only might apply.
        if (!verdict(h, e, k, at, v, goes_on)) {
          f.undecided = at + " does `" + (h.empty() ? std::string("an expression") : h) +
                        "`, which qel does not evaluate";
          break;
        }
        f.merge(v);
        const bool acts = v.accept || v.falls || v.drop || v.undecided;
        if (cond == Tri::maybe && acts && !f.doubt) f.doubt = at + " (" + doubt + ")";
        // Only a verdict that surely applies and does not come back ends the chain. A doubtful
        // drop, or a jump whose chain may return, lets the following rules be read as well.
        ends = cond == Tri::yes && !goes_on;
        break;  // nothing after a verdict runs
      }
      if (f.undecided || ends) {
        stack.pop_back();
        return f;
      }
    }
    // Past the last rule, or with no rules at all, the packet falls out: to the policy in a base
    // chain, to the caller in a chain that was jumped to.
    f.falls = true;
    stack.pop_back();
    return f;
  }
};

// Chains of a dormant table are not run by the kernel, so counting them would report drops that do
// not happen. The flags are read as one word, as a number or as a list.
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
  // Bridge hooks come between ingress and the IP hooks, so the full order is ingress 0, bridge
  // prerouting 1, bridge input 2, IP prerouting 3, IP input 4. Forward, output and postrouting
  // give -1, since a packet for this host does not pass them on its way in.
  if (hook == "ingress") return 0;
  if (hook == "prerouting") return family == "bridge" ? 1 : 3;
  if (hook == "input") return family == "bridge" ? 2 : 4;
  return -1;
}

struct Base {
  ChainKey key;
  int stage = 0;
  std::int64_t prio = 0;
  std::string type, policy;
};

// The conntrack state a chain sees: none is attached before conntrack runs (prerouting
// at priority -200), and the kernel then reports "invalid".
std::string ct_seen(const Base& b, const std::string& state) {
  if (std::get<0>(b.key) == "bridge") return {};
  // Worked for a new flow in prerouting: priority -300 sees "invalid", -100 sees "new". At exactly
  // -200 the order against conntrack is not settled, so the state is left empty and matches on it
  // become maybe.
  if (b.stage == 0 || (b.stage == 3 && b.prio < -200)) return "invalid";
  if (b.stage == 3 && b.prio == -200) return {};
  return state;
}

std::string chain_text(const ChainKey& k) {
  return "table " + std::get<0>(k) + " " + std::get<1>(k) + ", chain " + std::get<2>(k);
}

}  // namespace ruleset_judge

bool elevated_now() {
  {
    // The inner scope releases the lock before the platform is asked, so that call never runs with
    // the mutex held.
    std::lock_guard g(seams().mu);
    if (seams().elevated) return *seams().elevated;
  }
  return deelevate::is_elevated();
}

}  // namespace

std::optional<std::string> opt_out_reason() {
  // The variable counts by being present, whatever its value: set to nothing or to 0 it still opts
  // out.
  if (std::getenv("QEL_INSTALL_NO_FIREWALL")) return std::string(kOptOutText);
  return std::nullopt;
}

// Holds for programs started afterwards; one already starting has its own copy. The first word of
// a non-empty prefix becomes the program that is run, and the real program follows as an argument.
void set_command_prefix(std::vector<std::string> p) {
  std::lock_guard g(seams().mu);
  seams().prefix = std::move(p);
}

// An empty value removes the override and brings back the platform's own answer.
void set_elevation_override(std::optional<bool> elevated) {
  std::lock_guard g(seams().mu);
  seams().elevated = elevated;
}

bool is_elevated() { return elevated_now(); }

// Runs `program` (after the command prefix) with a 3-second bound.
std::optional<NftOutput> run_program(const std::string& program, const std::vector<std::string>& args,
                                     const std::string& input, std::string* start_error) {
  namespace cp = platform::child_pipes;
  // The name of the program is always added, so `argv` has a front even without a prefix. The
  // result is empty when the program could not be run to its end; a non-zero exit still gives a
  // result, and the caller has to look at `code`.
  auto argv = prefix();
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  auto in = cp::make_pipe();
  auto out = cp::make_pipe();
  auto err = cp::make_pipe();
  if (!in || !out || !err) {
    if (start_error) *start_error = "pipe: " + (in ? out ? err.error().text : out.error().text : in.error().text);
    return std::nullopt;
  }
  platform::SpawnOptions o;
  o.program = argv.front();
  o.args.assign(argv.begin() + 1, argv.end());
  o.stdin_fd = in->read.get();
  o.stdout_fd = out->write.get();
  o.stderr_fd = err->write.get();
  auto child = platform::spawn(o);
  // The child has its own copies of these ends. If the parent kept the write ends, the readers
  // would never see the end of the output. They are dropped before the spawn is checked, so a
  // failed start leaves none open either.
  in->read = platform::Fd();
  out->write = platform::Fd();
  err->write = platform::Fd();
  if (!child) {
    if (start_error) *start_error = child.error().text;
    return std::nullopt;
  }
  // Input and output are served while the loop below waits. Otherwise a ruleset larger than a
  // pipe's buffer would block the child on its write, and it would be killed at the deadline.
  cp::start_feeder(std::move(in->write), input);
  auto out_text = cp::start_reader(std::move(out->read), false);
  auto err_text = cp::start_reader(std::move(err->read), false);
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  std::optional<platform::ExitStatus> status;
  while (!status) {
    auto st = child->try_wait();
    if (!st) break;
    if (*st) {
      status = **st;
      break;
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!status) {
    (void)child->signal(SIGKILL);
    (void)child->wait();
    // `run_helper` compares this exact text to report a killed leg, so the two have to change
    // together.
    if (start_error) *start_error = "timed out";
    return std::nullopt;
  }
  // The child can be gone while a process it started still holds the pipe open. The same deadline
  // is used here, so waiting for the exit and for the output share the three seconds.
  if (out_text.wait_until(deadline) != std::future_status::ready ||
      err_text.wait_until(deadline) != std::future_status::ready) {
    if (start_error) *start_error = "output did not complete";
    return std::nullopt;
  }
  return NftOutput{out_text.get(), err_text.get(), static_cast<int>(status->code)};
}

std::optional<NftOutput> run_nft(const std::vector<std::string>& args, const std::string& input) {
  return run_program("nft", args, input);
}

// Lists the whole ruleset and not one table, because a chain in any table can drop the packet.
// `listing` is set only for exit code 0; otherwise `failure` says why there is none.
UdpRuleQuery query_udp_rule() {
  std::string why;
  auto r = run_program("nft", {"-j", "list", "ruleset"}, "", &why);
  if (!r) return {std::nullopt, "`nft -j list ruleset` could not be run: " + why};
  if (r->code != 0)
    return {std::nullopt, "`nft -j list ruleset` failed with exit code " + std::to_string(r->code) + ": " +
                              std::string(proto::text::trim(r->err))};
  return {r->out};
}

// Walks four kinds of traffic, IPv4 and IPv6 each as a new and an established flow, through every
// base chain that sees them. An accept ends only its own chain, so the next ones are still asked.
// A sure drop is returned at once; a doubt is kept and reported only if no sure drop turns up in
// the rest. Admitted therefore means that no chain may drop any of the four.
Admission judge_admission(const nlohmann::json& doc, std::string_view protocol, std::uint16_t port) {
  namespace rj = ruleset_judge;
  const Json* list = rj::member(doc, "nftables");
  if (!list || !list->is_array()) return admission::Undecided{"the listing holds no nftables array"};
  rj::Ruleset rs;
  std::set<std::pair<std::string, std::string>> asleep;
  std::vector<rj::Base> bases;
  for (const auto& o : *list) {
    if (const Json* t = rj::member(o, "table")) {
      if (rj::dormant(*t)) asleep.insert({rj::text_at(*t, "family"), rj::text_at(*t, "name")});
    } else if (const Json* c = rj::member(o, "chain")) {
      rj::ChainKey key{rj::text_at(*c, "family"), rj::text_at(*c, "table"), rj::text_at(*c, "name")};
      // Chains without a hook are recorded too, since a jump to a chain that is not in this set is
      // reported as undecided. Only those with a known hook become starting points below.
      rs.chains.insert(key);
      const std::string hook = rj::text_at(*c, "hook");
      const int stage = hook.empty() ? -1 : rj::stage_of(std::get<0>(key), hook);
      if (stage >= 0)
        bases.push_back({key, stage, rj::number_at(*c, "prio"), rj::text_at(*c, "type"), rj::text_at(*c, "policy")});
    } else if (const Json* r = rj::member(o, "rule")) {
      rs.rules[{rj::text_at(*r, "family"), rj::text_at(*r, "table"), rj::text_at(*r, "chain")}].push_back(r);
    }
  }
  // Done after the whole listing is read, so it does not matter whether a table's entry comes
  // before or after its chains.
  std::erase_if(bases, [&](const rj::Base& b) { return asleep.count({std::get<0>(b.key), std::get<1>(b.key)}) > 0; });
  // Chains of equal stage and priority keep their listing order, so the chain named in the answer
  // is the same on each run over the same listing.
  std::stable_sort(bases.begin(), bases.end(), [](const rj::Base& a, const rj::Base& b) {
    return a.stage != b.stage ? a.stage < b.stage : a.prio < b.prio;
  });
  std::optional<std::string> doubt;
  for (bool v6 : {false, true}) {
    // Rulesets often accept established flows and drop the rest. Judging both states finds that
    // drop for "new", which the established flow alone would hide.
    for (const char* flow : {"new", "established"}) {
      const std::string state = flow;
      const std::string traffic = std::string(v6 ? " (IPv6, " : " (IPv4, ") + state + " flow)";
      for (const auto& b : bases) {
        const std::string& family = std::get<0>(b.key);
        if ((family == "ip" && v6) || (family == "ip6" && !v6)) continue;
        // Address translation chains see the first packet of a flow only.
        if (b.type == "nat" && state != "new") continue;
        const rj::Packet p{v6, rj::ct_seen(b, state), std::string(protocol), port};
        rj::Walk walk{rs, p, {}};
        rj::Fate f = walk.chain(b.key);
        // Falling out of a base chain hands the packet to its policy; any policy but "drop", a
        // missing one included, accepts. A drop by a rule keeps its place as the reason, and the
        // policy is named only when no rule was.
        if (f.falls) {
          if (b.policy == "drop") {
            if (!f.drop) f.drop = "drop policy";
          } else {
            f.accept = true;
          }
        }
        // Sure only when a drop is the sole outcome. If an accept is possible as well, the case
        // goes on to the doubts.
        if (!f.undecided && f.drop && !f.accept)
          return admission::Dropped{family + " " + std::get<1>(b.key), std::get<2>(b.key), *f.drop};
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

namespace {

// A name from the ruleset as one shell word: as it is when plain, else single-quoted.
std::string shell_word(const std::string& s) {
  // An empty name is not plain and comes out as two quotes, so it remains a word of its own.
  // Inside the quotes each single quote closes, is escaped and reopens: it's becomes 'it'\''s'.
  const bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == '/';
  });
  if (plain) return s;
  std::string out = "'";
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
  // A chain is handled once: if it is named again despite its new accept, the insert fails and the
  // loop ends. This bounds the rounds by the number of chains.
  while (d && done.insert({d->table, d->chain}).second) {
    // The judge writes the table as "family name", so the first space parts the two; a family has
    // none in it.
    const auto space = d->table.find(' ');
    const std::string family = d->table.substr(0, space);
    const std::string name = space == std::string::npos ? std::string() : d->table.substr(space + 1);
    commands.push_back("nft insert rule " + shell_word(family) + " " + shell_word(name) + " " + shell_word(d->chain) +
                       " udp dport " + std::to_string(port) + " accept");
    // Built in the shape nft itself lists, so that `judge_admission` reads it as it reads a real
    // rule: an exact match on the port, then an accept.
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
    // Rules are gathered in listing order, so the front of the list makes this the first rule of
    // its chain, as `nft insert` would. Only the copy passed in by value is changed.
    list.insert(list.begin(), Json{{"rule", rule}});
    const Admission again = judge_admission(doc, "udp", port);
    d.reset();
    // A further sure drop brings another round; admitted or undecided leaves `d` empty and ends
    // the loop. A listing that drops the port in two tables thus gives two commands joined by
    // `&&`.
    if (const auto* next = std::get_if<admission::Dropped>(&again)) d = *next;
  }
  std::string out;
  for (const auto& c : commands) out += (out.empty() ? "" : " && ") + c;
  return out + "   # run elevated";
}

}  // namespace

// A listing that is missing or unreadable gives Unknown, never Blocked, because nothing was seen
// to drop the port. Only a sure drop carries commands to run.
store::InboundVerdict udp_rule_verdict(const UdpRuleQuery& q, std::uint16_t port) {
  using V = store::InboundVerdict;
  if (!q.listing) return V::Unknown{q.failure.empty() ? std::string("the ruleset could not be read") : q.failure};
  auto doc = parse_json(*q.listing);
  if (!doc) return V::Unknown{std::string("`nft -j list ruleset` printed no JSON that qel can read")};
  const Admission a = judge_admission(*doc, "udp", port);
  // `d` points into `a`, whose strings are its own, so the document can be moved away in the same
  // statement.
  if (const auto* d = std::get_if<admission::Dropped>(&a))
    return V::Blocked{"nftables (table " + d->table + ", chain " + d->chain + ", " + d->where + ")",
                      admitting_fix(std::move(*doc), *d, port)};
  if (const auto* u = std::get_if<admission::Undecided>(&a)) return V::Unknown{u->reason};
  return V::Ok{};
}

// Changes nothing on the host: the outcome is a report, with the commands for the user when the
// port is blocked. An undecided verdict ends as Unchanged, just like a good one.
UdpRuleInstallOutcome ensure_udp_rule_for_install(std::string_view, std::optional<std::uint16_t> port,
                                                  const std::optional<store::InboundVerdict>& recorded) {
  namespace io = install_outcome;
  using V = store::InboundVerdict;
  if (std::getenv("QEL_INSTALL_NO_FIREWALL")) return io::Gated{};
  if (!port || *port == 0) return io::Unchanged{};
  const UdpRuleQuery q = query_udp_rule();
  // A recorded verdict stands in only when the ruleset could not be listed; as soon as there is a
  // listing, it decides, even if it turns out undecidable.
  const V verdict = !q.listing && recorded ? *recorded : udp_rule_verdict(q, *port);
  if (const auto* b = std::get_if<V::Blocked>(&verdict.value)) return io::Skipped{b->fix, verdict};
  return io::Unchanged{};
}

// Asks afresh at each call and, unlike the install path, has no recorded verdict to fall back on.
store::InboundVerdict ensure_udp_rule_for_daemon(std::string_view, std::uint16_t port) {
  return udp_rule_verdict(query_udp_rule(), port);
}

}  // namespace qel::client::firewall

namespace qel::client::bootstrap_firewall {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fw = firewall;

std::string table_ref() { return std::string(fw::kFamily) + " " + std::string(fw::kTable); }

// Gives host byte order, in which masks, shifts and range comparisons work as plain arithmetic.
// The copy is needed because `inet_pton` wants a terminated string, which a view does not promise.
std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
  const std::string text(s);
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

std::string ipv4_text(std::uint32_t v) {
  in_addr a{};
  a.s_addr = htonl(v);
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. `len` must not
// exceed 32; 24 gives 0xFFFFFF00.
std::uint32_t mask_of(unsigned len) { return len == 0 ? 0u : ~0u << (32 - len); }

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? std::string(sep) : std::string()) + v[i];
  return out;
}

// The addresses a list of remotes admits, as sorted, merged [first, last] intervals:
// nftables keeps adjacent networks of one set as one range, so only the addresses can
// be compared. An entry that is no address, network or "first-last" range sets `bad`.
std::vector<std::pair<std::uint32_t, std::uint32_t>> admitted(const std::vector<std::string>& v, bool& bad) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
  for (const auto& r : v) {
    const auto text = proto::text::trim(r);
    // Ranges are tried first, since the network parser does not know a dash. A range whose ends
    // are reversed is unreadable, not empty.
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
      auto lo = parse_ipv4(proto::text::trim(text.substr(0, dash)));
      auto hi = parse_ipv4(proto::text::trim(text.substr(dash + 1)));
      if (lo && hi && *lo <= *hi) spans.emplace_back(*lo, *hi);
      else bad = true;
      continue;
    }
    auto n = normalize_ipv4_scope(text);
    if (!n) {
      bad = true;
      continue;
    }
    const auto slash = n->find('/');
    const auto base = parse_ipv4(std::string_view(*n).substr(0, slash));
    // `normalize_ipv4_scope` always writes an address, a slash and a length from 0 to 32, so
    // neither this conversion nor the use of `base` needs a check.
    const unsigned len = static_cast<unsigned>(std::stoul(n->substr(slash + 1)));
    spans.emplace_back(*base, *base | ~mask_of(len));
  }
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const auto& sp : spans) {
    if (!out.empty() && (out.back().second == UINT32_MAX || sp.first <= out.back().second + 1))
      out.back().second = std::max(out.back().second, sp.second);
    else
      out.push_back(sp);
  }
  return out;
}

// Whether two lists of remotes admit the same addresses; never for an unreadable entry.
bool same_admission(const std::vector<std::string>& want, const std::vector<std::string>& have) {
  // One flag serves both lists, so an unreadable entry on either side makes them differ, even if
  // both hold the same unreadable text.
  bool bad = false;
  const auto w = admitted(want, bad);
  const auto h = admitted(have, bad);
  return !bad && w == h;
}

// Runs one leg and writes its one report line.
qel::Result<std::string, std::string> run_helper(std::string_view leg, const std::vector<std::string>& args,
                                                 const std::string& input = "") {
  const auto t0 = Clock::now();
  std::string why;
  auto r = fw::run_program("nft", args, input, &why);
  // Starts as an error and becomes a value only in the last branch. The checks run in order: not
  // run, too much output, not UTF-8, non-zero exit. Text from the program is thus put into a
  // message only after its size and encoding were checked.
  qel::Result<std::string, std::string> out = std::unexpected(std::string());
  std::string outcome = "failed";
  if (!r) {
    out = std::unexpected(std::string(leg) + (why == "timed out" ? ": firewall command timed out" : ": " + why));
    if (why == "timed out") outcome = "killed";
  } else if (r->out.size() > 1048576 || r->err.size() > 1048576) {
    out = std::unexpected(std::string(leg) + ": firewall output exceeded 1048576 bytes");
  } else if (!platform::utf8::is_valid_utf8(r->out) || !platform::utf8::is_valid_utf8(r->err)) {
    out = std::unexpected(std::string(leg) + ": non-UTF-8 output");
  } else if (r->code != 0) {
    out = std::unexpected(std::string(leg) + ": exit " + std::to_string(r->code) + ": " +
                          std::string(proto::text::trim(r->err)));
  } else {
    out = r->out;
    outcome = "completed";
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  // Reached on every path, so each leg leaves one line, whether it completed, failed or was
  // killed.
  proto::oneline::emit("bootstrap-firewall leg=" + std::string(leg) + " program=nft wall_ms=" + std::to_string(ms) +
                       " outcome=" + outcome);
  return out;
}

// The host's IPv4 addresses as `ip -j -4 addr` gives them; a tentative, deprecated
// or failed address is not one in use.
std::vector<Address> parse_addresses(const Json& doc) {
  std::vector<Address> out;
  if (!doc.is_array()) return out;
  for (const auto& link : doc) {
    if (!link.is_object() || !link.contains("addr_info") || !link["addr_info"].is_array()) continue;
    for (const auto& a : link["addr_info"]) {
      if (!a.is_object() || a.value("family", std::string()) != "inet") continue;
      Address addr;
      addr.address = a.value("local", std::string());
      addr.prefix_length = static_cast<std::uint8_t>(a.value("prefixlen", 0));
      const bool unused = a.value("tentative", false) || a.value("deprecated", false) || a.value("dadfailed", false);
      // The three flags collapse into one state, since `lan_scope` asks only whether an address is
      // "Preferred".
      addr.address_state = unused ? "Tentative" : "Preferred";
      out.push_back(std::move(addr));
    }
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> lan_scope(const std::vector<Address>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) {
    if (a.address_state != "Preferred" || a.prefix_length < 8 || a.prefix_length > 32) continue;
    auto ip = parse_ipv4(a.address);
    if (!ip) continue;
    if ((*ip >> 24) == 127 || (*ip & 0xFFFF0000u) == 0xA9FE0000u || *ip == 0 || (*ip & 0xFFC00000u) == 0x64400000u)
      continue;
    out.push_back(ipv4_text(*ip & mask_of(a.prefix_length)) + "/" + std::to_string(a.prefix_length));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> normalize_ipv4_scope(std::string_view text) {
  text = proto::text::trim(text);
  auto slash = text.find('/');
  auto addr = parse_ipv4(proto::text::trim(text.substr(0, slash)));
  if (!addr) return std::nullopt;
  unsigned len = 32;
  if (slash != std::string_view::npos) {
    auto mask = proto::text::trim(text.substr(slash + 1));
    std::string_view digits = mask;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    const bool decimal = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (decimal) {
      // At most three digits means at most 999, so the conversion below cannot overflow and leave
      // `v` at 0, which would read as every address.
      if (digits.size() > 3) return std::nullopt;
      unsigned v = 0;
      std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (v > 32) return std::nullopt;
      len = v;
    } else {
      auto m = parse_ipv4(mask);
      if (!m) return std::nullopt;
      unsigned ones = 0;
      while (ones < 32 && (*m & (0x80000000u >> ones))) ++ones;
      if (mask_of(ones) != *m) return std::nullopt;
      len = ones;
    }
  }
  return ipv4_text(*addr & mask_of(len)) + "/" + std::to_string(len);
}

std::vector<std::string> profile_set(std::string_view profile) {
  auto t = list_tokens(profile);
  return t;
}

// Without a LAN scope only the tailnet rule is wanted. `reconcile` still writes that half and then
// reports the missing interface, so a caller may not take the length of this list for granted.
std::vector<RuleSpec> admission_pair(std::uint16_t port, const std::optional<std::vector<std::string>>& lan) {
  std::vector<RuleSpec> out{{std::string(kTailnetRuleName), "Any", port, {std::string(kTailnetScope)}, std::nullopt}};
  if (lan) out.push_back({std::string(kLanRuleName), "Private,Domain", port, *lan, std::nullopt});
  return out;
}

std::string mismatch_error(const std::vector<RuleSpec>& rules) {
  std::vector<std::string> wanted;
  for (const auto& r : rules)
    wanted.push_back(r.name + " (TCP port " + std::to_string(r.port) + " from " + join(r.remotes, ", ") + ")");
  return "nftables took the rules, but those it now holds in table " + table_ref() + " chain " +
         std::string(fw::kBootstrapChain) + " do not admit the addresses of the admission pair: " +
         join(wanted, "; ");
}

// Looks at the text alone and does not ask whether the file exists. UTF-8 is checked first, so a
// path in the wrong encoding gets that message even if it is relative too.
qel::Result<std::string, std::string> validate_binder(std::string_view binder) {
  if (!platform::utf8::is_valid_utf8(binder)) return std::unexpected(std::string("Bootstrap executable path is not valid Unicode"));
  if (binder.empty() || binder.front() != '/' || binder.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("Bootstrap executable must be an absolute path without NUL characters"));
  return std::string(binder);
}

// The comment carries the rule's name, by which `parse_evidence` finds it again; without it the
// rule would not be recognised after the write. All remotes go into one set, which nft may hand
// back merged. Profile and program have no place in the nft line and are left out.
void append_rule_lines(const std::vector<RuleSpec>& rules, std::string& script) {
  for (const auto& r : rules) {
    script += "\nadd rule " + table_ref() + " " + std::string(fw::kBootstrapChain) + " ip saddr { " +
              join(r.remotes, ", ") + " } tcp dport " + std::to_string(r.port) + " accept comment \"" + r.name +
              "\"\n";
  }
}

std::vector<std::string> describe_rules(const std::vector<RuleSpec>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules)
    out.push_back(r.name + " (TCP port " + std::to_string(r.port) + ", profile " + r.profile + ", remotes " +
                  join(r.remotes, ",") + ", program " + r.program.value_or("none") + ")");
  return out;
}

std::vector<std::string> normalize_remotes(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    // An entry that is no IPv4 scope is kept in lower case and not dropped, so a comparison still
    // sees it. Order and duplicates stay as they were.
    if (auto n = normalize_ipv4_scope(e)) out.push_back(*n);
    else out.push_back(proto::text::ascii_lower(proto::text::trim(e)));
  }
  return out;
}

std::vector<std::string> list_tokens(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound is inclusive so that a trailing comma, which puts `start` at the end, yields one
  // last empty piece that is skipped. "Private, domain,,PRIVATE" gives domain and private.
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    auto piece = proto::text::trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) out.push_back(proto::text::ascii_lower(piece));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Picks out of the listing the rules of this table that carry one of the two names, and reduces
// each to its ports, its remotes and whether it has the expected form. A rule of that name in
// another chain of the table is kept too, but marked as not in form.
qel::Result<Snapshot, std::string> parse_evidence(std::string_view ruleset, std::string_view addresses) {
  Json doc, addrs;
  try {
    doc = Json::parse(ruleset.begin(), ruleset.end());
    // Empty text stands for addresses that were not asked for, as in the cleanup checks, and gives
    // none instead of a parse error.
    addrs = addresses.empty() ? Json::array() : Json::parse(addresses.begin(), addresses.end());
  } catch (const std::exception& e) {
    return std::unexpected("Cannot decode NetSecurity bootstrap rule evidence: " + std::string(e.what()));
  }
  Snapshot s;
  s.addresses = parse_addresses(addrs);
  // The raw text is kept because `verify_snapshot` later judges the whole ruleset, including the
  // tables left out below.
  s.listing = std::string(ruleset);
  if (!doc.is_object() || !doc.contains("nftables") || !doc["nftables"].is_array())
    return std::unexpected(std::string("Cannot decode NetSecurity bootstrap rule evidence: no nftables array"));
  for (const auto& o : doc["nftables"]) {
    if (!o.is_object() || !o.contains("rule")) continue;
    const auto& r = o["rule"];
    if (r.value("family", "") != fw::kFamily || r.value("table", "") != fw::kTable) continue;
    const std::string name = r.value("comment", "");
    if (name != kTailnetRuleName && name != kLanRuleName) continue;
    Rule rule;
    rule.name = name;
    rule.profile = "Any";
    std::vector<std::string> ports, remotes;
    bool accepts = false, other = false;
    std::string proto;
    for (const auto& e : r.value("expr", Json::array())) {
      if (e.is_object() && e.contains("accept")) {
        accepts = true;
        continue;
      }
      // Any statement besides the accept and the two known matches makes the rule differ from what
      // was written, even a mere counter, and so costs it its `hygiene`.
      if (!e.is_object() || !e.contains("match")) {
        other = true;
        continue;
      }
      const auto& m = e["match"];
      const auto& left = m.value("left", Json::object());
      const auto& pl = left.value("payload", Json::object());
      const std::string field = pl.value("field", ""), protocol = pl.value("protocol", "");
      const auto& right = m.value("right", Json());
      std::vector<Json> values;
      if (right.is_object() && right.contains("set") && right["set"].is_array())
        for (const auto& v : right["set"]) values.push_back(v);
      else
        values.push_back(right);
      auto text_of = [](const Json& v) -> std::string {
        if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
        if (v.is_string()) return v.get<std::string>();
        if (v.is_object() && v.contains("prefix"))
          return v["prefix"].value("addr", "") + "/" + std::to_string(v["prefix"].value("len", 32));
        // Adjacent networks of one set come back merged as a range.
        if (v.is_object() && v.contains("range") && v["range"].is_array() && v["range"].size() == 2 &&
            v["range"][0].is_string() && v["range"][1].is_string())
          return v["range"][0].get<std::string>() + "-" + v["range"][1].get<std::string>();
        return v.dump();
      };
      if (protocol == "tcp" && field == "dport") {
        proto = "tcp";
        for (const auto& v : values) ports.push_back(text_of(v));
      } else if (protocol == "ip" && field == "saddr") {
        for (const auto& v : values) remotes.push_back(text_of(v));
      } else {
        other = true;
      }
    }
    rule.ports = std::move(ports);
    rule.remotes = std::move(remotes);
    rule.hygiene = accepts && !other && proto == "tcp" && r.value("chain", "") == fw::kBootstrapChain;
    s.active.push_back(std::move(rule));
  }
  return s;
}

// Takes both halves of the evidence, rules and addresses, and fails if either is missing: without
// the addresses the wanted LAN scope could not be worked out.
qel::Result<Snapshot, std::string> query_evidence() {
  auto rules = run_helper("verify-query", {"-j", "list", "ruleset"});
  if (!rules) return std::unexpected(rules.error());
  std::string why;
  auto addrs = fw::run_program("ip", {"-j", "-4", "addr", "show"}, "", &why);
  if (!addrs || addrs->code != 0)
    return std::unexpected("verify-query: reading addresses: " + (addrs ? std::string(proto::text::trim(addrs->err)) : why));
  return parse_evidence(*rules, addrs->out);
}

namespace {

// Three answers: true when the pair is in place and nothing drops its traffic, false when a rule
// is missing or differs, and an error when a rewrite of the pair alone would not settle it or the
// state cannot be told.
qel::Result<bool, std::string> verify_snapshot(const Snapshot& s, std::uint16_t port) {
  auto lan = lan_scope(s.addresses);
  auto desired = admission_pair(port, lan);
  for (const auto& d : desired) {
    std::size_t n = 0;
    for (const auto& r : s.active) n += r.name == d.name ? 1 : 0;
    // Checked for both names before either is looked up, because the search below keeps the last
    // match and would silently choose between two.
    if (n >= 2) return std::unexpected("Ambiguous duplicate bootstrap rules named " + d.name);
  }
  for (const auto& d : desired) {
    const Rule* found = nullptr;
    for (const auto& r : s.active)
      if (r.name == d.name) found = &r;
    if (!found || !found->hygiene) return false;
    if (found->ports.size() != 1 || found->ports.front() != std::to_string(port)) return false;
    auto prog = proto::text::trim(found->program);
    if (!prog.empty() && proto::text::ascii_lower(prog) != "any") return false;
    // Compares addresses and not texts, since nft may give two adjacent networks back as one
    // range.
    if (!same_admission(d.remotes, found->remotes)) return false;
  }
  // Comes after the comparison, so a tailnet rule that is missing or wrong is answered with false
  // even on a host without a LAN address.
  if (!lan) return std::unexpected(std::string(kNoInterfaceText));
  // The pair admits nothing that a chain of another table drops.
  auto doc = fw::parse_json(s.listing);
  if (!doc) return std::unexpected(std::string("`nft -j list ruleset` printed no JSON that qel can read"));
  // An accept in this table ends only its own chain; another table's input chain still sees the
  // packet and can drop it. So the pair may be exactly right and the port closed all the same.
  const fw::Admission a = fw::judge_admission(*doc, "tcp", port);
  const std::string traffic = "inbound TCP to port " + std::to_string(port);
  if (const auto* d = std::get_if<fw::admission::Dropped>(&a))
    return std::unexpected("nftables table " + d->table + ", chain " + d->chain + " drops " + traffic + " (" +
                           d->where + "), which qel's own table cannot admit");
  if (const auto* u = std::get_if<fw::admission::Undecided>(&a))
    return std::unexpected(traffic + " cannot be verified: " + u->reason);
  return true;
}

}  // namespace

qel::Result<bool, std::string> verify(std::string_view binder, std::uint16_t port) {
  if (binder.empty() || binder.front() != '/' || port == 0) return std::unexpected(std::string(kBinderPortText));
  if (auto b = validate_binder(binder); !b) return std::unexpected(b.error());
  auto s = query_evidence();
  if (!s) return std::unexpected(s.error());
  return verify_snapshot(*s, port);
}

// Reads the present state, replaces the whole chain, then reads again through `verify`. The
// opt-out and the arguments are checked before any program runs. Running it twice gives the same
// rules, since the chain is emptied before they are added.
qel::Result<void, std::string> reconcile(std::string_view binder, std::uint16_t port) {
  if (auto why = fw::opt_out_reason()) return std::unexpected(*why);
  if (binder.empty() || binder.front() != '/' || port == 0) return std::unexpected(std::string(kBinderPortText));
  if (auto b = validate_binder(binder); !b) return std::unexpected(b.error());
  auto s = query_evidence();
  if (!s) return std::unexpected(s.error());
  auto lan = lan_scope(s->addresses);
  auto desired = admission_pair(port, lan);
  // Only reports that the LAN moved; the script below is the same either way. With no LAN rule
  // present there is nothing to compare and no line is written.
  if (lan) {
    for (const auto& r : s->active) {
      if (r.name != kLanRuleName) continue;
      if (!same_admission(*lan, r.remotes))
        proto::oneline::emit("bootstrap-firewall lan-scope moved: rule=" + std::string(kLanRuleName) + " old=[" +
                             join(r.remotes, ",") + "] new=[" + join(*lan, ",") + "] -- rewriting the LAN half");
      break;
    }
  }
  const std::string t = table_ref();
  // Adding a table or chain that exists changes nothing, so the script suits a first run and a
  // later one alike. The flush must precede the new rules, or each run would add a second pair,
  // which `verify_snapshot` refuses. nft applies the script as a single transaction, so a failed
  // line leaves the old rules standing.
  std::string script = "add table " + t + "\n" + "add chain " + t + " " + std::string(fw::kBootstrapChain) +
                       " { type filter hook input priority -10 ; policy accept ; }\n" + "flush chain " + t + " " +
                       std::string(fw::kBootstrapChain) + "\n";
  append_rule_lines(desired, script);
  if (auto w = run_helper("reconcile-write", {"-f", "-"}, script); !w) return std::unexpected(w.error());
  // Placed after the write, so the tailnet rule is in force even though the call fails for want of
  // a LAN.
  if (!lan) return std::unexpected(std::string(kNoInterfaceText));
  auto v = verify(binder, port);
  if (!v)
    return std::unexpected("The admission pair was WRITTEN and then could not be verified: " + v.error() +
                           ".          The rules may already be in place -- this is not a refused write. Rerun          "
                           "bootstrap to re-observe them before changing elevation or host policy.");
  // False from `verify` means it could read the ruleset but the pair does not match; the branch
  // above is for what could not be verified or is dropped elsewhere.
  if (!*v) return std::unexpected(mismatch_error(desired));
  return {};
}

// True when no rule with either name is left in this table; an empty chain or table still counts
// as true. Needs no addresses, hence the empty second argument.
qel::Result<bool, std::string> is_clean() {
  auto r = run_helper("is-clean", {"-j", "list", "ruleset"});
  if (!r) return std::unexpected(r.error());
  auto s = parse_evidence(*r, "");
  if (!s) return std::unexpected("Cannot decode NetSecurity bootstrap cleanup evidence: " + s.error());
  return s->active.empty();
}

// Deletes the chain and leaves the table, then lists again instead of relying on nft's exit code.
// A named rule that stands in another chain of the table survives the delete, and is reported here
// as remaining.
qel::Result<void, std::string> cleanup() {
  if (auto why = fw::opt_out_reason()) return std::unexpected(*why);
  // Declaring the chain first makes the delete succeed whether or not it existed.
  const std::string t = table_ref();
  std::string script = "add table " + t + "\n" + "add chain " + t + " " + std::string(fw::kBootstrapChain) +
                       " { type filter hook input priority -10 ; policy accept ; }\n" + "delete chain " + t + " " +
                       std::string(fw::kBootstrapChain) + "\n";
  if (auto w = run_helper("cleanup", {"-f", "-"}, script); !w) return std::unexpected(w.error());
  auto r = run_helper("is-clean", {"-j", "list", "ruleset"});
  if (!r) return std::unexpected(r.error());
  auto s = parse_evidence(*r, "");
  if (!s) return std::unexpected("Cannot decode NetSecurity bootstrap cleanup evidence: " + s.error());
  if (!s->active.empty()) {
    // The set names each rule once, however many copies of it remain.
    std::set<std::string> names;
    for (const auto& x : s->active) names.insert(x.name);
    return std::unexpected("Bootstrap rules remain in PersistentStore or ActiveStore: " +
                           join(std::vector<std::string>(names.begin(), names.end()), ", "));
  }
  return {};
}

std::string manual_cleanup_command() {
  return "nft delete chain " + table_ref() + " " + std::string(fw::kBootstrapChain);
}

}  // namespace qel::client::bootstrap_firewall
