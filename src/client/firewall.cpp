#include "client/firewall.hpp"

#include <arpa/inet.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <thread>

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

struct Seams {
  std::mutex mu;
  std::vector<std::string> prefix;
  std::optional<bool> elevated;
};
Seams& seams() {
  static Seams s;
  return s;
}

std::vector<std::string> prefix() {
  std::lock_guard g(seams().mu);
  return seams().prefix;
}

std::string table_ref() { return std::string(kFamily) + " " + std::string(kTable); }

std::string rule_path_of(std::uint16_t port) { return "udp port " + std::to_string(port); }

// The chain statement: a base chain of the input hook that accepts by default, so
// that the table itself never drops anything.
std::string chain_line(std::string_view chain) {
  return "add chain " + table_ref() + " " + std::string(chain) +
         " { type filter hook input priority -10 ; policy accept ; }\n";
}

std::optional<Json> parse_json(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The ruleset's objects of one kind ("table", "chain", "rule").
std::vector<Json> objects(const Json& doc, std::string_view kind) {
  std::vector<Json> out;
  if (!doc.is_object() || !doc.contains("nftables") || !doc["nftables"].is_array()) return out;
  for (const auto& o : doc["nftables"])
    if (o.is_object() && o.contains(kind) && o[std::string(kind)].is_object()) out.push_back(o[std::string(kind)]);
  return out;
}

std::string str(const Json& o, const char* key) {
  return o.is_object() && o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string();
}

bool ours(const Json& o) { return str(o, "family") == kFamily && str(o, "table") == kTable; }

// Whether a rule's verdict ends in drop or reject.
bool drops(const Json& rule) {
  if (!rule.contains("expr") || !rule["expr"].is_array()) return false;
  for (const auto& e : rule["expr"])
    if (e.is_object() && (e.contains("drop") || e.contains("reject"))) return true;
  return false;
}

// The ports a `<proto> dport` match admits: a number, a set of numbers or ranges'
// first values are left out (a range is not one port).
std::vector<std::string> match_values(const Json& right) {
  std::vector<std::string> out;
  auto one = [&](const Json& v) {
    if (v.is_number_unsigned() || v.is_number_integer()) out.push_back(std::to_string(v.get<std::int64_t>()));
    else if (v.is_string()) out.push_back(v.get<std::string>());
    else if (v.is_object() && v.contains("prefix") && v["prefix"].is_object())
      out.push_back(str(v["prefix"], "addr") + "/" +
                    (v["prefix"].contains("len") ? std::to_string(v["prefix"]["len"].get<int>()) : std::string("32")));
    else if (v.is_object() && v.contains("range")) out.push_back("range");
  };
  if (right.is_object() && right.contains("set") && right["set"].is_array()) {
    for (const auto& v : right["set"]) one(v);
  } else {
    one(right);
  }
  return out;
}

struct MatchParts {
  std::vector<std::string> ports, remotes;
  bool accepts = false;
  bool other = false;  // anything beyond the source and port matches and the accept
  std::string proto;
};

MatchParts parts_of(const Json& rule) {
  MatchParts p;
  if (!rule.contains("expr") || !rule["expr"].is_array()) {
    p.other = true;
    return p;
  }
  for (const auto& e : rule["expr"]) {
    if (e.is_object() && e.contains("accept")) {
      p.accepts = true;
      continue;
    }
    if (!e.is_object() || !e.contains("match")) {
      p.other = true;
      continue;
    }
    const auto& m = e["match"];
    const std::string op = str(m, "op");
    if (!m.contains("left") || !m["left"].is_object() || !m["left"].contains("payload") || (op != "==" && op != "in")) {
      p.other = true;
      continue;
    }
    const auto& pl = m["left"]["payload"];
    const std::string protocol = str(pl, "protocol"), field = str(pl, "field");
    if (field == "dport" && (protocol == "udp" || protocol == "tcp")) {
      p.proto = protocol;
      for (auto& v : match_values(m["right"])) p.ports.push_back(v);
    } else if (protocol == "ip" && field == "saddr") {
      for (auto& v : match_values(m["right"])) p.remotes.push_back(v);
    } else {
      p.other = true;
    }
  }
  return p;
}

std::optional<std::string> first_udp_port(const Json& doc, std::vector<std::string>& all) {
  for (const auto& r : objects(doc, "rule")) {
    if (!ours(r) || str(r, "comment") != kUdpRuleName) continue;
    auto p = parts_of(r);
    if (p.proto != "udp") continue;
    for (auto& v : p.ports) all.push_back(v);
  }
  if (all.empty()) return std::nullopt;
  return all.front();
}

// A chain of the input hook outside our table that may drop: its policy drops, or a
// rule of it drops or rejects.
bool input_filtered(const Json& doc) {
  std::set<std::tuple<std::string, std::string, std::string>> filtering;
  std::set<std::tuple<std::string, std::string, std::string>> input_chains;
  for (const auto& c : objects(doc, "chain")) {
    if (ours(c) || str(c, "hook") != "input") continue;
    const std::string fam = str(c, "family");
    if (fam != "inet" && fam != "ip" && fam != "ip6") continue;
    auto key = std::make_tuple(fam, str(c, "table"), str(c, "name"));
    input_chains.insert(key);
    if (str(c, "policy") == "drop") filtering.insert(key);
  }
  if (!filtering.empty()) return true;
  for (const auto& r : objects(doc, "rule")) {
    if (ours(r) || !drops(r)) continue;
    // A drop in any chain of a table that has an input base chain may be jumped to.
    for (const auto& [fam, table, name] : input_chains)
      if (str(r, "family") == fam && str(r, "table") == table) return true;
  }
  return false;
}

bool elevated_now() {
  {
    std::lock_guard g(seams().mu);
    if (seams().elevated) return *seams().elevated;
  }
  return deelevate::is_elevated();
}

}  // namespace

std::optional<std::string> opt_out_reason() {
  if (std::getenv("QEL_INSTALL_NO_FIREWALL")) return std::string(kOptOutText);
  return std::nullopt;
}

void set_command_prefix(std::vector<std::string> p) {
  std::lock_guard g(seams().mu);
  seams().prefix = std::move(p);
}

void set_elevation_override(std::optional<bool> elevated) {
  std::lock_guard g(seams().mu);
  seams().elevated = elevated;
}

bool is_elevated() { return elevated_now(); }

// Runs `program` (after the command prefix) with a 3-second bound.
std::optional<NftOutput> run_program(const std::string& program, const std::vector<std::string>& args,
                                     const std::string& input, std::string* start_error) {
  namespace cp = platform::child_pipes;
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
  in->read = platform::Fd();
  out->write = platform::Fd();
  err->write = platform::Fd();
  if (!child) {
    if (start_error) *start_error = child.error().text;
    return std::nullopt;
  }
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
    if (start_error) *start_error = "timed out";
    return std::nullopt;
  }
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

UdpRuleQuery query_udp_rule() {
  auto r = run_nft({"-j", "list", "ruleset"});
  if (!r || r->code != 0) return {};
  return {r->out};
}

std::string fix_text(std::uint16_t port) {
  const std::string t = table_ref();
  const std::string p = std::to_string(port);
  return "nft add table " + t + " && nft 'add chain " + t + " " + std::string(kUdpChain) +
         " { type filter hook input priority -10 ; policy accept ; }' && nft flush chain " + t + " " +
         std::string(kUdpChain) + " && nft add rule " + t + " " + std::string(kUdpChain) + " udp dport " + p +
         " accept comment '\"" + std::string(kUdpRuleName) + "\"'   (run elevated)";
}

store::InboundVerdict udp_rule_verdict(const UdpRuleQuery& q, std::uint16_t port) {
  using V = store::InboundVerdict;
  if (!q.listing) return V::Unknown{};
  auto doc = parse_json(*q.listing);
  if (!doc) return V::Unknown{};
  std::vector<std::string> ports;
  bool rule_seen = false;
  for (const auto& r : objects(*doc, "rule"))
    rule_seen = rule_seen || (ours(r) && str(r, "comment") == kUdpRuleName);
  auto first = first_udp_port(*doc, ports);
  const std::string want = std::to_string(port);
  if (std::find(ports.begin(), ports.end(), want) != ports.end()) return V::Ok{};
  // Nothing filters input: nothing blocks the port.
  if (!input_filtered(*doc)) return V::Ok{};
  if (first) return V::PathMismatch{"udp port " + *first, rule_path_of(port), fix_text(port)};
  if (rule_seen) return V::Unknown{};
  return V::Missing{fix_text(port)};
}

bool rewrite_udp_rule(std::uint16_t port) {
  const std::string t = table_ref();
  std::string script = "add table " + t + "\n" + chain_line(kUdpChain) + "flush chain " + t + " " +
                       std::string(kUdpChain) + "\n" + "add rule " + t + " " + std::string(kUdpChain) + " udp dport " +
                       std::to_string(port) + " accept comment \"" + std::string(kUdpRuleName) + "\"\n";
  auto r = run_nft({"-f", "-"}, script);
  return r && r->code == 0;
}

UdpRulePlan plan_udp_repair(const store::InboundVerdict& v, bool elevated) {
  using V = store::InboundVerdict;
  if (std::holds_alternative<V::Ok>(v.value) || std::holds_alternative<V::Unknown>(v.value)) return plan::Nothing{};
  if (!elevated) return plan::Report{v};
  if (auto* m = std::get_if<V::Missing>(&v.value)) return plan::Add{m->fix};
  if (auto* p = std::get_if<V::PathMismatch>(&v.value)) return plan::Replace{p->rule_path, p->fix};
  return plan::Nothing{};
}

UdpRuleInstallOutcome ensure_udp_rule_for_install(std::string_view, std::optional<std::uint16_t> port) {
  namespace io = install_outcome;
  if (std::getenv("QEL_INSTALL_NO_FIREWALL")) return io::Gated{};
  if (!port || *port == 0) return io::Unchanged{};
  const bool elevated = elevated_now();
  auto verdict = udp_rule_verdict(query_udp_rule(), *port);
  auto p = plan_udp_repair(verdict, elevated);
  if (std::holds_alternative<plan::Nothing>(p)) return io::Unchanged{};
  if (std::holds_alternative<plan::Report>(p)) return io::Skipped{fix_text(*port), verdict};
  const std::string fix = std::holds_alternative<plan::Add>(p) ? std::get<plan::Add>(p).fix : std::get<plan::Replace>(p).fix;
  if (rewrite_udp_rule(*port) &&
      std::holds_alternative<store::InboundVerdict::Ok>(udp_rule_verdict(query_udp_rule(), *port).value)) {
    if (auto* r = std::get_if<plan::Replace>(&p)) return io::Repointed{r->rule_path};
    return io::Created{};
  }
  return io::Unrepaired{fix};
}

store::InboundVerdict ensure_udp_rule_for_daemon(std::string_view, std::uint16_t port) {
  using V = store::InboundVerdict;
  auto first = udp_rule_verdict(query_udp_rule(), port);
  const bool repairable =
      std::holds_alternative<V::Missing>(first.value) || std::holds_alternative<V::PathMismatch>(first.value);
  if (repairable && elevated_now() && rewrite_udp_rule(port)) return udp_rule_verdict(query_udp_rule(), port);
  return first;
}

}  // namespace qel::client::firewall

namespace qel::client::bootstrap_firewall {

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

std::vector<std::string> sorted_remotes(const std::vector<std::string>& v, bool desired, bool& bad) {
  std::vector<std::string> out;
  for (const auto& r : v) {
    if (auto n = normalize_ipv4_scope(r)) out.push_back(*n);
    else if (desired) bad = true;
    else out.emplace_back(proto::text::trim(r));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Runs one leg and writes its one report line.
qel::Result<std::string, std::string> run_helper(std::string_view leg, const std::vector<std::string>& args,
                                                 const std::string& input = "") {
  const auto t0 = Clock::now();
  std::string why;
  auto r = fw::run_program("nft", args, input, &why);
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
  return "NetSecurity completed but the observed rules do not match the admission pair: " +
         join(describe_rules(rules), "; ");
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
  std::string why;
  auto addrs = fw::run_program("ip", {"-j", "-4", "addr", "show"}, "", &why);
  if (!addrs || addrs->code != 0)
    return std::unexpected("verify-query: reading addresses: " + (addrs ? std::string(proto::text::trim(addrs->err)) : why));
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
    bool bad = false;
    auto want = sorted_remotes(d.remotes, true, bad);
    auto have = sorted_remotes(found->remotes, false, bad);
    if (bad || want != have) return false;
  }
  if (!lan) return std::unexpected(std::string(kNoInterfaceText));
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
      bool bad = false;
      if (sorted_remotes(r.remotes, false, bad) != sorted_remotes(*lan, true, bad))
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

}  // namespace qel::client::bootstrap_firewall
