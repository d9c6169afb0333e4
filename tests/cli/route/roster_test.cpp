// Visibility, roster snapshots and known-endpoint evidence, on temporary state homes.
#include <gtest/gtest.h>

#include <string>

#include "cli/home.hpp"
#include "cli/route/driver.hpp"
#include "cli/route/known_endpoints.hpp"
#include "cli/route/roster_snap.hpp"
#include "cli/route/visibility_view.hpp"
#include "store/db/probe.hpp"

namespace qel::cli {
namespace {

using testing::TempHome;
using wire::Instance;
using wire::InstanceStatus;

// Builds the subnet store's text; only the name and the hiding flag vary. Names are pasted in
// without escaping, so keep them free of quotes and backslashes.
std::string subnet_json(std::initializer_list<std::pair<const char*, bool>> subnets) {
  std::string s = "{\"subnets\":[";
  bool first = true;
  for (auto [name, hide] : subnets) {
    // The comma goes before each element but the first, so an empty list still gives valid JSON.
    if (!first) s += ",";
    first = false;
    s += std::string("{\"name\":\"") + name + "\",\"seed_hex\":\"" + std::string(40, 'a') +
         "\",\"epoch\":0,\"created\":\"0\",\"hide_new_endpoints\":" + (hide ? "true" : "false") + "}";
  }
  return s + "]}";
}

TEST(Visibility, HidingRule) {
  {
    // A scope of its own ends this home before the next is made. With nothing on disk, nothing is
    // hidden.
    TempHome home;
    auto v = load_visibility_view();
    EXPECT_FALSE(is_hidden_row(v, "S", "alpha"));
  }
  TempHome home;
  home.perch("alpha");
  home.perch("beta");
  home.perch("alpha-w1", "", "alpha");  // a worker: not a local name
  home.write("identity/subnet.json", subnet_json({{"S", true}, {"T", false}}));
  // An override for the endpoint in that subnet decides first, even for a name that is not local:
  // beta is hidden by default yet shown in T. The default and the subnet's setting count only for
  // local names while these are known, which is why alpha-w1 is shown in S although both would
  // hide it.
  home.write("identity/visibility.json",
             R"({"default_hide":{"beta":true,"alpha-w1":true},"overrides":{"alpha":{"T":true},"other":{"S":true},"beta":{"T":false}}})");
  auto v = load_visibility_view();
  struct Row {
    const char* subnet;
    const char* endpoint;
    bool hidden;
  };
  const Row rows[] = {
      {"S", "alpha", true},      // subnet hides new endpoints
      {"T", "alpha", true},      // override hides
      {"U", "alpha", false},     // unknown subnet, no default
      {"S", "other", true},      // another node's endpoint, override hides
      {"S", "stranger", false},  // another node's endpoint, shown
      {"U", "beta", true},       // default hides
      {"T", "beta", false},      // override shows
      {"S", "alpha-w1", false},  // a worker counts as another node's endpoint
      {"S", "Alpha", false},     // case matters
  };
  for (const auto& r : rows) EXPECT_EQ(is_hidden_row(v, r.subnet, r.endpoint), r.hidden) << r.subnet << "/" << r.endpoint;
  // Without a readable vunery directory the subnet default applies to every endpoint.
  v.local_names.reset();
  EXPECT_TRUE(is_hidden_row(v, "S", "stranger"));
  // U is no known subnet, so it is alpha-w1's own default_hide entry that acts here, now that no
  // list of local names screens it out.
  EXPECT_TRUE(is_hidden_row(v, "U", "alpha-w1"));
}

// One instance as JSON. The extra text goes in raw before the closing brace, so it must begin with
// a comma, as in ,"node_label":"Laptop".
std::string row(const std::string& node, const char* status, std::uint64_t epoch, const std::string& extra = "") {
  return "{\"node\":\"" + node + "\",\"status\":\"" + status + "\",\"epoch\":" + std::to_string(epoch) + extra + "}";
}

// The ids differ from their first digit, so a short prefix picks one node. In byte order N1 comes
// before N2 and N2 before OWN, the order the ambiguity lists are expected in.
const std::string N1 = std::string(63, '1') + "a", N2 = std::string(63, '2') + "b", OWN = std::string(64, 'f');

// Dereferences without a check, so the text must be a valid address.
proto::addr::MeshAddress addr(const std::string& text) { return *proto::addr::parse_address(text); }

TEST(Snapshots, ReadingTheDirectory) {
  TempHome home;
  // A directory that does not exist reads as an empty set.
  EXPECT_TRUE(read_roster_snapshots(snapshot_dir()).empty());
  home.write("identity/registry/alpha.json", "{\"by_id\":{\"e\":[" + row(N1, "Active", 1) + "]}}");
  // The suffix is matched by case, so this file is passed over.
  home.write("identity/registry/beta.JSON", "{}");
  home.write("identity/registry/heard.meta", "{}");
  // Text after the closing brace spoils the whole document, while the bare {} of the next file is
  // a valid snapshot with no rows.
  home.write("identity/registry/trailing.json", "{} x");
  home.write("identity/registry/empty.json", "{}");
  // One row with an unknown status costs the whole file, not just that row.
  home.write("identity/registry/badrow.json", "{\"by_id\":{\"e\":[{\"node\":\"n\",\"status\":\"Gone\",\"epoch\":1}]}}");
  home.write("identity/registry/twice.json", "{\"by_id\":{},\"by_id\":{}}");
  // A directory with a fitting name: it cannot be read as a file, so it gives no snapshot but must
  // show up in the trace.
  std::filesystem::create_directories(home.path() / "identity/registry/gamma.json");
  store::registry::ScopedProbeTracing on(true);
  ::testing::internal::CaptureStderr();
  auto set = read_roster_snapshots(snapshot_dir());
  std::string trace = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.contains("alpha"));
  EXPECT_TRUE(set.at("empty").by_id.empty());
  EXPECT_NE(trace.find("subnet=gamma"), std::string::npos);
  EXPECT_NE(trace.find("outcome=read_error"), std::string::npos);
  // A file with another suffix is skipped without a trace line, unlike one that fails to read.
  EXPECT_EQ(trace.find("heard"), std::string::npos);
  EXPECT_NE(trace.find("outcome=returned snapshots=2 producer=scan_complete"), std::string::npos) << trace;
  // The parser itself refuses the repeated key, so the loss of twice.json does not depend on the
  // directory scan.
  EXPECT_FALSE(parse_subnet_registry("{\"by_id\":{},\"by_id\":{}}"));
}

TEST(Snapshots, Resolution) {
  TempHome home;
  // Here e is held by two nodes, gone has only an Offline row, and mine is held by N1 as well as
  // by this node.
  home.write("identity/registry/a.json",
             "{\"by_id\":{\"e\":[" + row(N1, "Active", 5) + "," + row(N2, "Dormant", 1, ",\"node_label\":\"Laptop\"") +
                 "],\"gone\":[" + row(N1, "Offline", 9) + "],\"mine\":[" + row(N1, "Active", 1) + "," +
                 row(OWN, "Active", 1) + "]}}");
  home.write("identity/registry/b.json", "{\"by_id\":{\"e\":[" + row(N1, "Active", 7) + "]}}");
  home.write("identity/registry/c.json", "{\"by_id\":{\"tie\":[" + row(N1, "Active", 3) + "]}}");
  home.write("identity/registry/d.json", "{\"by_id\":{\"tie\":[" + row(N1, "Active", 3) + "]}}");
  auto set = read_roster_snapshots(snapshot_dir());
  VisibilityView view;
  // On a mismatch this records the failure and returns a blank result, so the checks after it fail
  // in turn instead of throwing from std::get. It holds the view by reference, so the hiding set
  // further down takes effect in later calls.
  auto found = [&](const std::string& text) {
    auto r = resolve_from_snapshots(set, addr(text), OWN, view);
    EXPECT_TRUE(std::holds_alternative<SnapFound>(r)) << text << " gave " << r.index();
    return std::holds_alternative<SnapFound>(r) ? std::get<SnapFound>(r) : SnapFound{};
  };

  // The prefix 1111 fits N1 in a with epoch 5 and in b with epoch 7, so b is chosen.
  EXPECT_EQ(found("e@" + N1.substr(0, 4)).subnet, "b");  // newer epoch wins
  EXPECT_EQ(found("tie").subnet, "c");                   // equal epochs: the first subnet
  EXPECT_EQ(found("mine").instance.node, OWN);           // this node wins
  // Labels compare without regard to case, and a Dormant row still resolves.
  EXPECT_EQ(found("e@LAPTOP").instance.node, N2);
  // A label has to match whole; unlike an id, it has no prefix form.
  EXPECT_TRUE(std::holds_alternative<SnapNotFound>(resolve_from_snapshots(set, addr("e@lap"), OWN, view)));
  // An Offline row does not count as a holder, however high its epoch.
  EXPECT_TRUE(std::holds_alternative<SnapNotFound>(resolve_from_snapshots(set, addr("gone"), OWN, view)));
  EXPECT_TRUE(std::holds_alternative<SnapNotFound>(resolve_from_snapshots(set, addr("z:e"), OWN, view)));
  EXPECT_EQ(found("a:e@laptop").subnet, "a");

  auto amb = std::get<SnapAmbiguous>(resolve_from_snapshots(set, addr("e"), OWN, view));
  // N1 holds e in both a and b but is offered once. These are full ids, and node_text is empty
  // because the address had no node part.
  EXPECT_EQ(amb.nodes, (std::vector<std::string>{N1, N2}));
  EXPECT_FALSE(amb.node_text);

  view.hide_new["b"] = true;  // no local names known: the subnet default hides e in b
  // With b's newer row hidden, the epoch 5 row in a is the one left.
  EXPECT_EQ(found("e@" + N1.substr(0, 4)).subnet, "a");
  view.hide_new["a"] = true;
  // Naming subnet and node in full does not get past the hiding; the answer is the same as for an
  // unknown endpoint.
  EXPECT_TRUE(std::holds_alternative<SnapNotFound>(resolve_from_snapshots(set, addr("a:e@laptop"), OWN, view)));
}

// Two nodes labelled alike: the label names neither, and the nodes offered are only
// those that hold the endpoint; a key prefix and a label of one node still resolve.
TEST(Snapshots, ALabelTwoNodesShareIsAmbiguous) {
  TempHome home;
  // This node bears its label only in node_labels, as "VM"; N2 has "vm" there and on its rows. The
  // two count as the same label, so vm names two nodes throughout this subnet.
  home.write("identity/registry/ops.json",
             "{\"by_id\":{\"beta\":[" + row(N2, "Active", 1, ",\"node_label\":\"vm\"") + "],\"both\":[" +
                 row(OWN, "Active", 1) + "," + row(N2, "Active", 1, ",\"node_label\":\"vm\"") + "],\"solo\":[" +
                 row(N1, "Active", 1, ",\"node_label\":\"desk\"") + "],\"asleep\":[" +
                 row(N2, "Offline", 1, ",\"node_label\":\"vm\"") + "]},\"node_labels\":{\"" + OWN +
                 "\":{\"label\":\"VM\",\"epoch\":1},\"" + N2 + "\":{\"label\":\"vm\",\"epoch\":1}}}");
  home.write("identity/registry/lab.json", "{\"by_id\":{\"beta\":[" + row(N1, "Active", 1) + "]}}");
  auto set = read_roster_snapshots(snapshot_dir());
  VisibilityView view;
  // A shared label offers nodes by the first 8 digits of their ids, not by full ids.
  const std::string s2 = N2.substr(0, 8), own = OWN.substr(0, 8);
  struct Case {
    std::string text;
    std::vector<std::string> offered;  // empty: not found
  };
  // beta@vm stays ambiguous with a single offer: two nodes bear the label but only N2 holds beta.
  // For both, this node gets no precedence and is listed second by id order. solo is held by a
  // node labelled desk, asleep has only an Offline row, and lab has no label vm at all, so these
  // three are not found.
  for (const auto& c : std::vector<Case>{{"beta@vm", {s2}},
                                         {"ops:beta@Vm", {s2}},
                                         {"both@vm", {s2, own}},
                                         {"solo@vm", {}},
                                         {"asleep@vm", {}},
                                         {"lab:beta@vm", {}}}) {
    const auto target = addr(c.text);
    auto r = resolve_from_snapshots(set, target, OWN, view);
    if (c.offered.empty()) {
      EXPECT_TRUE(std::holds_alternative<SnapNotFound>(r)) << c.text;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<SnapAmbiguous>(r)) << c.text;
    const auto& a = std::get<SnapAmbiguous>(r);
    EXPECT_EQ(a.nodes, c.offered) << c.text;
    const std::string& e = target.endpoint;
    std::string list;
    // Each offer is endpoint and node without the subnet, even when one was typed: ops:beta@Vm
    // offers beta@22222222.
    for (const auto& n : c.offered) list += (list.empty() ? "" : ", ") + e + "@" + n;
    EXPECT_EQ(driver::ambiguous_target_message(a, e, set),
              "'@" + *target.node + "' matches several nodes \u2014 pick one: " + list);
  }
  for (const auto& [text, node] : std::vector<std::pair<std::string, std::string>>{
           {"beta@" + s2, N2}, {"solo@desk", N1}}) {
    auto r = resolve_from_snapshots(set, addr(text), OWN, view);
    ASSERT_TRUE(std::holds_alternative<SnapFound>(r)) << text;
    EXPECT_EQ(std::get<SnapFound>(r).instance.node, node) << text;
  }
}

Instance labelled(const std::string& node, const char* label) {
  Instance i;
  i.node = node;
  i.node_label = label;
  return i;
}

TEST(Snapshots, NodeNames) {
  SnapshotSet set;
  // The two labels differ only in case, which is enough for them to clash.
  set["s"].by_id["x"] = {labelled(N1, "build"), labelled(N2, "BUILD")};
  // The second argument is the group of nodes to be told apart. With none given the label stands,
  // although N2 has a like one.
  EXPECT_EQ(node_display_name(N1, {}, set), "build");
  // Inside a group where both labels occur, the first 8 id digits replace the label.
  EXPECT_EQ(node_display_name(N1, {N1, N2}, set), N1.substr(0, 8));
  // No row gives this node a label, so its id prefix is the fallback.
  EXPECT_EQ(node_display_name(OWN, {OWN}, set), OWN.substr(0, 8));
  EXPECT_EQ(roster_node_label(N2, set), "BUILD");
}

store::ContactRow contact(store::ContactDirection d, const char* ep, const char* node, std::uint64_t seen) {
  store::ContactRow r;
  r.direction = d;
  r.endpoint = ep;
  r.node = node;
  r.last_seen_ms = seen;
  return r;
}

store::Knock knock(const char* id, const char* target, std::optional<std::string> node, bool outbound = true) {
  store::Knock k;
  k.id = id;
  k.target = target;
  k.target_node = std::move(node);
  k.outbound = outbound;
  return k;
}

TEST(KnownEndpoints, MergingAndHints) {
  const std::uint64_t now = 10'000'000'000;
  // 14 days in milliseconds: 14 * 24 * 3600 * 1000. The value of now is larger than this, so the
  // unsigned subtractions below cannot wrap.
  const std::uint64_t day14 = 1209600000;
  store::AccessStore access;
  store::EndpointAcl acl;
  acl.endpoint = "me";
  store::AccessRule rule;
  // The rule names an endpoint but no node; the node N expected below comes from the contact row.
  rule.subject = store::Subject::SenderEndpoint{"ruled"};
  acl.rules = {rule};
  access.endpoints = {acl};
  store::ContactLedger contacts;
  // The age limit includes its edge: exactly 14 days is kept, one millisecond more is dropped. A
  // time later than now must read as "just now" and not wrap into a huge age.
  contacts.rows = {contact(store::ContactDirection::Inbound, "ruled", "N", now - 5 * 60000),
                   contact(store::ContactDirection::Outbound, "both", "N1", now),
                   contact(store::ContactDirection::Outbound, "edge", "E", now - day14),
                   contact(store::ContactDirection::Outbound, "old", "O", now - day14 - 1),
                   contact(store::ContactDirection::Outbound, "future", "F", now + 1000)};
  store::KnockStore knocks;
  // The name both also has a contact row: its node N1 wins over the knock's N2, while the knock
  // supplies the hint. The inbound knock adds no endpoint.
  knocks.knocks = {knock("k1", "both", "N2"), knock("k2", "twice", std::nullopt), knock("k3", "twice", "T2"),
                   knock("k4", "inbound", "I", false), knock("k5", "proven", "P")};
  // Index 1 is k2, the knock without a node. The entry for twice therefore takes its approval from
  // k2 and its node T2 from k3.
  knocks.knocks[1].receipt_ms = 1;
  // Tied to the knock by key_id equal to its id, k5. Being consumed is what turns the hint into a
  // proven receipt.
  store::MutualPreAuth pre;
  pre.kind = store::PreAuthKind::Knock;
  pre.key_id = "k5";
  pre.consumed = true;
  knocks.pre_auths = {pre};

  auto all = known_endpoints_from(access, contacts, knocks, now);
  VisibilityView view;
  auto merged = unlisted_from(all, {}, {}, view);
  // Returns a blank entry for a missing name, so an empty name in the checks below means that the
  // endpoint was left out.
  auto get = [&](const std::string& n) -> const KnownEndpoint& {
    for (const auto& e : merged)
      if (e.name == n) return e;
    static KnownEndpoint none;
    return none;
  };
  EXPECT_EQ(get("ruled").hint, "this node's own rules name them");
  EXPECT_EQ(get("ruled").node, "N");
  EXPECT_EQ(get("both").hint, "we knocked them; no answer has reached this node");
  EXPECT_EQ(get("both").node, "N1");
  EXPECT_EQ(get("twice").hint, "we knocked them; they approved");
  EXPECT_EQ(get("twice").node, "T2");
  EXPECT_EQ(get("edge").hint, "outbound traffic 14d ago");
  EXPECT_EQ(get("future").hint, "outbound traffic just now");
  EXPECT_EQ(get("proven").hint, "we knocked them; they approved (answer receipt proven here)");
  EXPECT_EQ(get("old").name, "");
  EXPECT_EQ(get("inbound").name, "");
  EXPECT_TRUE(std::is_sorted(merged.begin(), merged.end(),
                             [](const auto& a, const auto& b) { return a.name < b.name; }));
  // Each of the two sets removes one name from the listing, hence two fewer.
  EXPECT_EQ(unlisted_from(all, {"both"}, {"ruled"}, view).size(), merged.size() - 2);

  EXPECT_EQ(std::get<KnownNode>(resolve_known_node("both", all, view)).node, "N1");
  store::AccessStore only_rule = access;
  // Without contacts and knocks nothing supplies a node, so the name is known but leads nowhere.
  EXPECT_TRUE(std::holds_alternative<KnownNoNode>(resolve_known_node("ruled", known_endpoints_from(only_rule, {}, {}, now), view)));
  view.hide_new["S"] = true;  // every endpoint without an override is hidden in S
  // A hidden name gets its own answer here, while the listing below just leaves it out.
  EXPECT_TRUE(std::holds_alternative<KnownHidden>(resolve_known_node("both", all, view)));
  EXPECT_TRUE(unlisted_from(all, {}, {}, view).empty());
}

// The largest unit that fits is used and rounded down: 59999 ms is not yet a minute, 3599999 ms
// gives 59 minutes, and 24 hours read as 1d.
TEST(KnownEndpoints, RelativeAge) {
  EXPECT_EQ(relative_age(59999), "just now");
  EXPECT_EQ(relative_age(60000), "1m ago");
  EXPECT_EQ(relative_age(3599999), "59m ago");
  EXPECT_EQ(relative_age(3600000), "1h ago");
  EXPECT_EQ(relative_age(86400000), "1d ago");
}

}  // namespace
}  // namespace qel::cli
