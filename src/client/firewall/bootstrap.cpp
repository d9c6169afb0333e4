#include "client/firewall/bootstrap.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <set>
#include <variant>

#include <nlohmann/json.hpp>

#include "client/firewall/nft.hpp"
#include "client/firewall/ruleset_judge.hpp"
#include "platform/utf8.hpp"
#include "proto/diag.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"

namespace qel::client::firewall::bootstrap {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fw = firewall;

std::string table_ref() { return std::string(fw::kFamily) + " " + std::string(fw::kTable); }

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
  bool bad = false;
  const auto w = admitted(want, bad);
  const auto h = admitted(have, bad);
  return !bad && w == h;
}

// Runs one leg and writes its one report line.
qel::Result<std::string, std::string> run_helper(std::string_view leg, const std::vector<std::string>& args,
                                                 const std::string& input = "") {
  const auto t0 = Clock::now();
  fw::RunFailure why;
  auto r = fw::run_program("nft", args, input, &why);
  qel::Result<std::string, std::string> out = std::unexpected(std::string());
  std::string outcome = "failed";
  if (!r) {
    out = std::unexpected(std::string(leg) + (why.timed_out ? ": firewall command timed out" : ": " + why.text));
    if (why.timed_out) outcome = "killed";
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
  proto::diag::line("bootstrap-firewall leg=" + std::string(leg) + " program=nft wall_ms=" + std::to_string(ms) +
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

qel::Result<std::string, std::string> validate_binder(std::string_view binder) {
  if (!platform::utf8::is_valid_utf8(binder)) return std::unexpected(std::string("Bootstrap executable path is not valid Unicode"));
  if (binder.empty() || binder.front() != '/' || binder.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("Bootstrap executable must be an absolute path without NUL characters"));
  return std::string(binder);
}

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
    if (auto n = normalize_ipv4_scope(e)) out.push_back(*n);
    else out.push_back(proto::text::ascii_lower(proto::text::trim(e)));
  }
  return out;
}

std::vector<std::string> list_tokens(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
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

qel::Result<Snapshot, std::string> parse_evidence(std::string_view ruleset, std::string_view addresses) {
  Json doc, addrs;
  try {
    doc = Json::parse(ruleset.begin(), ruleset.end());
    addrs = addresses.empty() ? Json::array() : Json::parse(addresses.begin(), addresses.end());
  } catch (const std::exception& e) {
    return std::unexpected("Cannot decode NetSecurity bootstrap rule evidence: " + std::string(e.what()));
  }
  Snapshot s;
  s.addresses = parse_addresses(addrs);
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

qel::Result<Snapshot, std::string> query_evidence() {
  auto rules = run_helper("verify-query", {"-j", "list", "ruleset"});
  if (!rules) return std::unexpected(rules.error());
  fw::RunFailure why;
  auto addrs = fw::run_program("ip", {"-j", "-4", "addr", "show"}, "", &why);
  if (!addrs || addrs->code != 0)
    return std::unexpected("verify-query: reading addresses: " +
                           (addrs ? std::string(proto::text::trim(addrs->err)) : why.text));
  return parse_evidence(*rules, addrs->out);
}

namespace {

qel::Result<bool, std::string> verify_snapshot(const Snapshot& s, std::uint16_t port) {
  auto lan = lan_scope(s.addresses);
  auto desired = admission_pair(port, lan);
  for (const auto& d : desired) {
    std::size_t n = 0;
    for (const auto& r : s.active) n += r.name == d.name ? 1 : 0;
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
    if (!same_admission(d.remotes, found->remotes)) return false;
  }
  if (!lan) return std::unexpected(std::string(kNoInterfaceText));
  // The pair admits nothing that a chain of another table drops.
  auto doc = fw::parse_json(s.listing);
  if (!doc) return std::unexpected(std::string("`nft -j list ruleset` printed no JSON that qel can read"));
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

qel::Result<void, std::string> reconcile(std::string_view binder, std::uint16_t port) {
  if (auto why = fw::opt_out_reason()) return std::unexpected(*why);
  if (binder.empty() || binder.front() != '/' || port == 0) return std::unexpected(std::string(kBinderPortText));
  if (auto b = validate_binder(binder); !b) return std::unexpected(b.error());
  auto s = query_evidence();
  if (!s) return std::unexpected(s.error());
  auto lan = lan_scope(s->addresses);
  auto desired = admission_pair(port, lan);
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
  std::string script = "add table " + t + "\n" + "add chain " + t + " " + std::string(fw::kBootstrapChain) +
                       " { type filter hook input priority -10 ; policy accept ; }\n" + "flush chain " + t + " " +
                       std::string(fw::kBootstrapChain) + "\n";
  append_rule_lines(desired, script);
  if (auto w = run_helper("reconcile-write", {"-f", "-"}, script); !w) return std::unexpected(w.error());
  if (!lan) return std::unexpected(std::string(kNoInterfaceText));
  auto v = verify(binder, port);
  if (!v)
    return std::unexpected("The admission pair was WRITTEN and then could not be verified: " + v.error() +
                           ".          The rules may already be in place -- this is not a refused write. Rerun          "
                           "bootstrap to re-observe them before changing elevation or host policy.");
  if (!*v) return std::unexpected(mismatch_error(desired));
  return {};
}

qel::Result<bool, std::string> is_clean() {
  auto r = run_helper("is-clean", {"-j", "list", "ruleset"});
  if (!r) return std::unexpected(r.error());
  auto s = parse_evidence(*r, "");
  if (!s) return std::unexpected("Cannot decode NetSecurity bootstrap cleanup evidence: " + s.error());
  return s->active.empty();
}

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

}  // namespace qel::client::firewall::bootstrap
