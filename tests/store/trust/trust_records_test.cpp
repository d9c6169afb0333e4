/*
 * Pins the JSON forms of the trust records: which texts are read, which are refused and with what
 * message, and what is written back. Two templates drive most tests: read_ok expects a value and
 * trust_records_error_of expects a refusal, both through json::parse_record, while the functions
 * named after a store or record cover whole file texts. The tagged types Subject, InvalScope and
 * InboundVerdict come first, then the access store with its nested records, then the grant store.
 * Messages are compared as whole strings, so a change of wording in the reader breaks these
 * tables. The tests share only constants and touch no files, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/json_codec.hpp"
#include "store/access/access_records.hpp"
#include "store/trust/trust_unions.hpp"
#include "store/trust/trust_unions_codec.hpp"

namespace {
namespace trust_records_test {

using namespace qel::store;
namespace json = qel::proto::json;

// A 64-character node text; other cases use short ones such as n1, and the Subject reader takes
// both, so it puts no fixed length on the field.
const std::string kNode = std::string(64, 'a');

// Gives the bare message without the position that text() appends. A text that is read without
// error yields "<read>", which matches no expected message, so an unexpected success shows up as
// an ordinary mismatch in the table loop.
template <class T>
std::string trust_records_error_of(std::string_view text) {
  auto r = json::parse_record<T>(text);
  if (r) return "<read>";
  return r.error().message;
}

// Uses EXPECT rather than ASSERT because a fatal assertion returns without a value and cannot
// stand in a function that returns T. On failure it hands back T{}, so the caller's comparison
// still runs without touching an empty result; T must therefore be default constructible.
template <class T>
T read_ok(std::string_view text) {
  auto r = json::parse_record<T>(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().text());
  return r ? *r : T{};
}

// One row of a fault table: the JSON text to read and the exact message it must be refused with.
struct ErrorCase {
  std::string text;
  std::string message;
};

// ---- Subject ----

TEST(Subject, TagMayStandAnywhereAndOtherMembersAreIgnored) {
  struct Case {
    std::string text;
    Subject want;
  };
  // In the object form the tag may come last, so fields met before it have to be kept until the
  // variant is known. Members outside the chosen variant are skipped whatever their shape, even
  // `id`, which belongs to another variant. In the array form position decides: the tag comes
  // first and the variant's field second.
  const std::vector<Case> cases{
      {R"({"node": ")" + kNode + R"(", "kind": "node"})", Subject::Node{kNode}},
      {R"({"kind": "node", "id": "x", "node": "n1"})", Subject::Node{"n1"}},
      {R"({"kind": "sender-endpoint", "id": "e1"})", Subject::SenderEndpoint{"e1"}},
      {R"({"subnet": "lab", "extra": [1, {"a": null}], "kind": "subnet-wildcard"})",
       Subject::SubnetWildcard{"lab"}},
      {R"(["subnet-wildcard", "lab"])", Subject::SubnetWildcard{"lab"}},
      {R"(["sender-endpoint", "e1"])", Subject::SenderEndpoint{"e1"}},
  };
  for (auto& c : cases) EXPECT_EQ(read_ok<Subject>(c.text), c.want) << c.text;
}

// Lengths in the array messages are counted after the tag is taken off: ["node"] is length 0 and
// ["node", "a", "b"] is length 2. An empty array has no tag at all, so it is reported as a missing
// `kind` instead. A null tag counts as present with the wrong type, not as missing.
TEST(Subject, Faults) {
  const std::string variants = "expected one of `sender-endpoint`, `node`, `subnet-wildcard`";
  const std::vector<ErrorCase> cases{
      {R"({"kind": "Node"})", "unknown variant `Node`, " + variants},
      {R"(["admin", "x"])", "unknown variant `admin`, " + variants},
      {R"({"kind": "node"})", "missing field `node`"},
      {R"({"kind": "sender-endpoint"})", "missing field `id`"},
      {R"({"kind": "subnet-wildcard", "id": "x"})", "missing field `subnet`"},
      {R"({"node": "n"})", "missing field `kind`"},
      {R"({"kind": "node", "kind": "node", "node": "n"})", "duplicate field `kind`"},
      {R"({"kind": "node", "node": "a", "node": "b"})", "duplicate field `node`"},
      {R"({"kind": 1, "node": "n"})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"kind": null})", "invalid type: null, expected variant identifier"},
      {R"({"kind": "sender-endpoint", "id": 5})", "invalid type: integer `5`, expected a string"},
      {R"(["node"])", "invalid length 0, expected struct variant Subject::Node with 1 element"},
      {R"(["sender-endpoint"])",
       "invalid length 0, expected struct variant Subject::SenderEndpoint with 1 element"},
      {R"(["subnet-wildcard"])",
       "invalid length 0, expected struct variant Subject::SubnetWildcard with 1 element"},
      {R"(["node", "a", "b"])", "invalid length 2, expected 1 element in sequence"},
      {R"([])", "missing field `kind`"},
      {R"("node")", "invalid type: string \"node\", expected internally tagged enum Subject"},
      {R"(7)", "invalid type: integer `7`, expected internally tagged enum Subject"},
  };
  for (auto& c : cases) EXPECT_EQ(trust_records_error_of<Subject>(c.text), c.message) << c.text;
}

// Reading accepts the tag in any position, but writing has one fixed order, tag and then field, so
// equal values give equal texts. kind() returns the same spelling that is written as the tag.
TEST(Subject, WritesTheTagFirst) {
  EXPECT_EQ(json::to_compact_record(Subject{Subject::Node{"n1"}}), R"({"kind":"node","node":"n1"})");
  EXPECT_EQ(json::to_compact_record(Subject{Subject::SenderEndpoint{"e"}}),
            R"({"kind":"sender-endpoint","id":"e"})");
  EXPECT_EQ(json::to_compact_record(Subject{Subject::SubnetWildcard{"lab"}}),
            R"({"kind":"subnet-wildcard","subnet":"lab"})");
  EXPECT_EQ(Subject{Subject::SubnetWildcard{"lab"}}.kind(), "subnet-wildcard");
}

// ---- InvalScope ----

TEST(InvalScope, ObjectAndArrayForms) {
  // The endpoint scope without a cwd, which three different texts below must all produce: the
  // object without `cwd`, the array that stops after the id, and the object with `cwd` set to
  // null.
  const InvalScope e1{InvalScope::Endpoint{"e1", std::nullopt}};
  EXPECT_EQ(read_ok<InvalScope>(R"({"scope": "endpoint", "id": "e1"})"), e1);
  EXPECT_EQ(read_ok<InvalScope>(R"(["endpoint", "e1"])"), e1);
  EXPECT_EQ(read_ok<InvalScope>(R"({"scope": "endpoint", "id": "e1", "cwd": null})"), e1);
  // The extra parentheses around the expected value are needed: without them the preprocessor
  // would split the macro arguments at the comma inside the braces.
  EXPECT_EQ(read_ok<InvalScope>(R"({"id": "e1", "scope": "endpoint", "cwd": "/w"})"),
            (InvalScope{InvalScope::Endpoint{"e1", "/w"}}));
  EXPECT_EQ(read_ok<InvalScope>(R"(["endpoint", "e1", "/w"])"),
            (InvalScope{InvalScope::Endpoint{"e1", "/w"}}));
  // The object form of global tolerates a stray `id`, as unknown members are skipped. The array
  // form is stricter: ["global", 1] is refused in the fault table below, because global takes no
  // elements after its tag.
  EXPECT_EQ(read_ok<InvalScope>(R"({"scope": "global", "id": "ignored"})"),
            InvalScope{InvalScope::Global{}});
  EXPECT_EQ(read_ok<InvalScope>(R"(["global"])"), InvalScope{InvalScope::Global{}});
}

// The endpoint variant is described as having 2 elements although cwd may be left out: one element
// after the tag is enough, none gives length 0 and three give length 3. With two variants the
// message reads "`global` or `endpoint`"; the three-way Subject tag uses "one of" and a comma
// list.
TEST(InvalScope, Faults) {
  const std::vector<ErrorCase> cases{
      {R"(["global", 1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["endpoint"])",
       "invalid length 0, expected struct variant InvalScope::Endpoint with 2 elements"},
      {R"(["endpoint", "e1", "/w", 4])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"scope": "Global"})", "unknown variant `Global`, expected `global` or `endpoint`"},
      {R"({"scope": "endpoint"})", "missing field `id`"},
      {R"({"id": "e1"})", "missing field `scope`"},
      {R"({"scope": "global", "scope": "global"})", "duplicate field `scope`"},
      {R"({"scope": "endpoint", "id": "e1", "cwd": 3})",
       "invalid type: integer `3`, expected a string"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum InvalScope"},
  };
  for (auto& c : cases) EXPECT_EQ(trust_records_error_of<InvalScope>(c.text), c.message) << c.text;
}

// The text is a single line without spaces, and an absent cwd is left out rather than written as
// null. Reading takes both, so only the writer fixes this form.
TEST(InvalScope, InvalidationFileIsCompact) {
  EXPECT_EQ(inval_scope_text(InvalScope::Global{}), R"({"scope":"global"})");
  EXPECT_EQ(inval_scope_text(InvalScope::Endpoint{"e1", "/w"}),
            R"({"scope":"endpoint","id":"e1","cwd":"/w"})");
  EXPECT_EQ(inval_scope_text(InvalScope::Endpoint{"e1", std::nullopt}),
            R"({"scope":"endpoint","id":"e1"})");
  auto back = parse_inval_scope(R"({"scope":"endpoint","id":"e1","cwd":"/w"})");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (InvalScope{InvalScope::Endpoint{"e1", "/w"}}));
}

// ---- InboundRecord ----

TEST(InboundRecord, ReadsMembersInAnyOrderWithTheVerdictByNameOrIndex) {
  const InboundRecord blocked{7, "p", InboundVerdict::Blocked{"w", "f"}};
  // The members after the verdict, without the opening brace, so that the same fields can follow a
  // verdict given by name or by number. They stand in the reverse of the order in which the writer
  // puts them.
  const std::string fields = R"("fix": "f", "firewall": "w", "binder_path": "p", "binder_pid": 7)";
  EXPECT_EQ(read_ok<InboundRecord>(R"({"verdict": "blocked", )" + fields + "}"), blocked);
  // A number picks the variant by its place, counted from 0, in the list ok, missing,
  // path_mismatch, blocked, unverified, unknown. So 3 is blocked, 0 is ok and 5, the last, is
  // unknown. Reordering that list would change the meaning of numeric verdicts.
  EXPECT_EQ(read_ok<InboundRecord>(R"({"verdict": 3, )" + fields + "}"), blocked);
  EXPECT_EQ(read_ok<InboundRecord>(R"({"binder_pid": 1, "binder_path": "p", "verdict": "ok", "fix": "f"})"),
            (InboundRecord{1, "p", InboundVerdict::Ok{}}));
  EXPECT_EQ(read_ok<InboundRecord>(R"({"binder_pid": 1, "binder_path": "p", "verdict": 0})"),
            (InboundRecord{1, "p", InboundVerdict::Ok{}}));
  EXPECT_EQ(read_ok<InboundRecord>(R"({"binder_pid": 1, "binder_path": "p", "verdict": 5})"),
            (InboundRecord{1, "p", InboundVerdict::Unknown{}}));
  // Fields of another variant are ignored.
  EXPECT_EQ(read_ok<InboundRecord>(
                R"({"binder_pid": 1, "binder_path": "p", "verdict": "missing", "fix": "f", "check": "c"})"),
            (InboundRecord{1, "p", InboundVerdict::Missing{"f"}}));
  // 4294967295 is 2^32 - 1, the largest pid that fits; one more is refused in the fault table. The
  // two paths and the fix are matched by name, so their scattered order in the text does not
  // matter.
  EXPECT_EQ(read_ok<InboundRecord>(
                R"({"rule_path": "a", "binder_pid": 4294967295, "running_path": "b", "binder_path": "p", "fix": "f", "verdict": "path_mismatch"})"),
            (InboundRecord{4294967295u, "p", InboundVerdict::PathMismatch{"a", "b", "f"}}));
  EXPECT_EQ(read_ok<InboundRecord>(
                R"({"binder_pid": 1, "binder_path": "p", "verdict": "unverified", "firewall": "w", "check": "c"})"),
            (InboundRecord{1, "p", InboundVerdict::Unverified{"w", "c"}}));
}

// Not every bad number fails alike: 6 is a possible index beyond the end and gives "invalid
// value", while -1 and 1.5 cannot be an index and give "invalid type". Unlike Subject, the record
// has no array form, so [\"ok\"] is refused as a sequence. When several members are absent,
// binder_pid is named before binder_path.
TEST(InboundRecord, Faults) {
  // Ends in a comma and a space with the object still open, so each case supplies its own verdict
  // part and closing brace.
  const std::string head = R"({"binder_pid": 7, "binder_path": "p", )";
  const std::vector<ErrorCase> cases{
      {head + R"("verdict": 6, "fix": "f", "firewall": "w"})",
       "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {head + R"("verdict": "Blocked", "fix": "f", "firewall": "w"})",
       "unknown variant `Blocked`, expected one of `ok`, `missing`, `path_mismatch`, `blocked`, "
       "`unverified`, `unknown`"},
      {head + R"("verdict": -1})", "invalid type: integer `-1`, expected variant identifier"},
      {head + R"("verdict": 1.5})", "invalid type: floating point `1.5`, expected variant identifier"},
      {head + R"("verdict": true})", "invalid type: boolean `true`, expected variant identifier"},
      {head + R"("verdict": "ok", "verdict": "ok"})", "duplicate field `verdict`"},
      {head + R"("fix": "f"})", "missing field `verdict`"},
      {head + R"("verdict": "blocked", "firewall": "w"})", "missing field `fix`"},
      {head + R"("verdict": "missing", "fix": "a", "fix": "b"})", "duplicate field `fix`"},
      {head + R"("verdict": "missing", "fix": 1})", "invalid type: integer `1`, expected a string"},
      {R"(["ok"])", "invalid type: sequence, expected struct InboundRecord"},
      {R"("ok")", "invalid type: string \"ok\", expected struct InboundRecord"},
      {R"({"verdict": "ok"})", "missing field `binder_pid`"},
      {R"({"verdict": "ok", "binder_pid": 1})", "missing field `binder_path`"},
      {R"({"binder_pid": 4294967296, "binder_path": "p", "verdict": "ok"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"binder_pid": 1, "binder_pid": 1, "binder_path": "p", "verdict": "ok"})",
       "duplicate field `binder_pid`"},
      {R"({"binder_pid": 1, "binder_path": "p", "binder_path": "p", "verdict": "ok"})",
       "duplicate field `binder_path`"},
      {R"({"binder_pid": 1, "binder_path": 2, "verdict": "ok"})",
       "invalid type: integer `2`, expected a string"},
  };
  for (auto& c : cases) EXPECT_EQ(trust_records_error_of<InboundRecord>(c.text), c.message) << c.text;
}

TEST(InboundRecord, VerdictFaultsStandAtTheEndOfTheObject) {
  const std::string text = "{\n  \"binder_pid\": 7,\n  \"binder_path\": \"p\",\n  \"verdict\": \"x\"\n}";
  auto r = parse_inbound_record(text);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().line, 5u);
  EXPECT_EQ(r.error().column, 1u);
  // The same holds for a missing verdict. The text is 34 characters long, so column 34 is its
  // closing brace, and text() joins message and position in one string.
  auto m = parse_inbound_record("{\"binder_pid\":7,\"binder_path\":\"p\"}");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().text(), "missing field `verdict` at line 1 column 34");
}

// A text that is cut short can hold two faults, and the reported one is whichever the reader
// reaches first. The two tables show that a record and a tagged union differ in when they look at
// the tag, which decides the winner.
TEST(TrustUnions, CutDocumentsReportTheFirstFaultInTextOrder) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> inbound{
      {R"({"binder_pid": 7, "binder_path": "p", "verdict": "ok")", "EOF while parsing an object"},
      // The verdict is only looked at once the object has closed.
      {R"({"verdict": "bad", "binder_pid": )", "EOF while parsing a value"},
      // A repeated process field is refused as soon as its key is read.
      {R"({"binder_pid": 7, "binder_pid")", "duplicate field `binder_pid`"},
      {R"({"binder_pid": 7, "binder_path": "p", "verdict": "ok",})", "trailing comma"},
  };
  // Goes through parse_inbound_record instead of the template helper, so the function that reads a
  // whole record text is shown to give the same kind of messages.
  for (auto& c : inbound) {
    auto r = parse_inbound_record(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
  // With `kind` first, the variant is settled before the remaining members are read. A good tag
  // followed by a cut leaves only the end-of-input fault, which is worded separately for an object
  // and a list.
  const std::vector<Case> subject{
      {R"({"kind": "node", "node": "n")", "EOF while parsing an object"},
      // The tag is read at once, so a bad one wins over a later cut.
      {R"({"kind": "bad", "node": )", "unknown variant `bad`, expected one of `sender-endpoint`, `node`, `subnet-wildcard`"},
      {R"(["node", "n")", "EOF while parsing a list"},
  };
  for (auto& c : subject) EXPECT_EQ(trust_records_error_of<Subject>(c.text), c.message) << c.text;
}

// The verdict is not nested: its tag and its fields are members of the same object as the pid and
// path, in the order pid, path, verdict, variant fields. The text is indented by two spaces and
// ends at the brace without a newline.
TEST(InboundRecord, PrettyFileHoldsTheTagBesideTheProcess) {
  EXPECT_EQ(inbound_record_text(InboundRecord{7, "/usr/bin/qel", InboundVerdict::Ok{}}),
            "{\n  \"binder_pid\": 7,\n  \"binder_path\": \"/usr/bin/qel\",\n  \"verdict\": \"ok\"\n}");
  const InboundRecord pm{42, "p", InboundVerdict::PathMismatch{"a", "b", "f"}};
  const std::string text = inbound_record_text(pm);
  EXPECT_EQ(text,
            "{\n  \"binder_pid\": 42,\n  \"binder_path\": \"p\",\n  \"verdict\": \"path_mismatch\",\n"
            "  \"rule_path\": \"a\",\n  \"running_path\": \"b\",\n  \"fix\": \"f\"\n}");
  auto back = parse_inbound_record(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, pm);
  // Round-trips the variants whose text is not spelled out above. Each one is wrapped in
  // InboundVerdict because a braced list in a range-for needs elements of a single type. The
  // verdict name is added to the failure output to tell which round broke.
  for (const InboundVerdict& v :
       {InboundVerdict{InboundVerdict::Missing{"fix it"}}, InboundVerdict{InboundVerdict::Blocked{"ufw", "f"}},
        InboundVerdict{InboundVerdict::Unverified{"nft", "c"}}, InboundVerdict{InboundVerdict::Unknown{}}}) {
    InboundRecord r{1, "x", v};
    auto again = parse_inbound_record(inbound_record_text(r));
    ASSERT_TRUE(again.has_value()) << v.verdict();
    EXPECT_EQ(*again, r);
  }
}

TEST(InboundRecord, AnUnknownVerdictCarriesItsReasonWhenItHasOne) {
  // The shared start of both expected texts, stopped right after the verdict: one closes the
  // object there, the other adds a comma and the reason first.
  const std::string head = "{\n  \"binder_pid\": 7,\n  \"binder_path\": \"p\",\n  \"verdict\": \"unknown\"";
  // Without a reason the member is left out entirely, so a reader sees the same text as for a
  // verdict that has no fields. With one, the reason must survive the round trip, or the
  // comparison at the end fails.
  EXPECT_EQ(inbound_record_text(InboundRecord{7, "p", InboundVerdict::Unknown{}}), head + "\n}");
  const InboundRecord why{7, "p", InboundVerdict::Unknown{"nft could not be run"}};
  const std::string text = inbound_record_text(why);
  EXPECT_EQ(text, head + ",\n  \"reason\": \"nft could not be run\"\n}");
  auto back = parse_inbound_record(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, why);
}

// ---- access.json ----

TEST(AccessStore, EmptyDocumentReadsAsVersionZeroAndWritesVersionTwo) {
  // A missing version reads as 0, which lets callers tell such a text from one that states its
  // version. The codec does not raise it on reading; only the writer puts in 2.
  auto s = parse_access_store("{}");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->version, 0u);
  EXPECT_EQ(*s, AccessStore{});
  EXPECT_FALSE(s->husk.has_value());
  EXPECT_EQ(access_store_text(*s), "{\n  \"version\": 2\n}");
  // The version held in memory has no influence on the output: 9 is written as 2, just as 0 is.
  AccessStore v9;
  v9.version = 9;
  EXPECT_EQ(access_store_text(v9), "{\n  \"version\": 2\n}");
}

// Fills the store so that defaulted and non-default values stand side by side, then compares the
// whole text. Member order, indentation and omissions are all fixed by that one comparison, so
// adding a member to the writer means changing the expected text too.
TEST(AccessStore, FullStoreIsWrittenInTheExactPrettyForm) {
  AccessStore s;
  s.version = 1;
  EndpointAcl e{"alpha", {}, {}};
  // This first rule holds only defaults besides its subject and decision, so surfaces, origin and
  // provenance are missing from its text. The second rule sets all three and shows where they go,
  // between subject and decision.
  e.rules.push_back(AccessRule{Subject::Node{"n1"}, {}, RuleOrigin::Any, RuleProvenance::Manual,
                               RuleDecision::Allow});
  e.rules.push_back(AccessRule{Subject::SenderEndpoint{"bob"}, {"MSG", "web"}, RuleOrigin::Agent,
                               RuleProvenance::KnockApprove, RuleDecision::Deny});
  e.modes.all = Mode::Closed;
  // Given with WEB first but expected with MSG first: the surfaces are written in key order, not
  // in the order they were supplied.
  e.modes.per_surface = {{"WEB", Mode::Open}, {"MSG", Mode::Closed}};
  s.endpoints.push_back(e);
  // An endpoint with no rules and no modes shrinks to its name. The captured subnet called empty
  // below does the same.
  s.endpoints.push_back(EndpointAcl{"bare", {}, {}});
  s.node.modes.all = Mode::Closed;
  s.captured_subnets.push_back(CapturedSubnetModes{"lab", Modes{Mode::Open, {}}});
  s.captured_subnets.push_back(CapturedSubnetModes{"empty", {}});
  // Unlike empty rules or modes, an empty nodes list is still written, as [].
  s.entries.push_back(AccessEntry{"old", {}});
  // An explicit false must reach the text. Only the unset state is left out, so false and unset
  // stay distinct through a write and a read.
  s.endpoints_can_grant_nodes = false;

  const std::string want = R"({
  "version": 2,
  "endpoints": [
    {
      "endpoint": "alpha",
      "rules": [
        {
          "subject": {
            "kind": "node",
            "node": "n1"
          },
          "decision": "allow"
        },
        {
          "subject": {
            "kind": "sender-endpoint",
            "id": "bob"
          },
          "surfaces": [
            "MSG",
            "web"
          ],
          "origin": "agent",
          "provenance": "knock-approve",
          "decision": "deny"
        }
      ],
      "modes": {
        "all": "closed",
        "per_surface": {
          "MSG": "closed",
          "WEB": "open"
        }
      }
    },
    {
      "endpoint": "bare"
    }
  ],
  "node": {
    "modes": {
      "all": "closed"
    }
  },
  "captured_subnets": [
    {
      "subnet": "lab",
      "modes": {
        "all": "open"
      }
    },
    {
      "subnet": "empty"
    }
  ],
  "entries": [
    {
      "endpoint": "old",
      "nodes": []
    }
  ],
  "endpoints_can_grant_nodes": false
})";
  const std::string text = access_store_text(s);
  EXPECT_EQ(text, want);

  auto back = parse_access_store(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  // The store was built with version 1 but its text says 2, so the expected value needs that one
  // change. Everything else must come back equal, and writing it a second time must give the same
  // text.
  AccessStore expect = s;
  expect.version = 2;
  EXPECT_EQ(*back, expect);
  EXPECT_EQ(access_store_text(*back), text);
}

// Reading keeps version 1 and leaves the entries as entries; the codec does not turn them into
// endpoint rules. The unknown member `future` is dropped, so it is gone once the store is written
// again.
TEST(AccessStore, OldVersionAndEntriesPassThroughTheCodecUnchanged) {
  const std::string text =
      R"({"version": 1, "entries": [{"endpoint": "e", "nodes": ["n1", "n2"]}], "future": {"x": [1]}})";
  auto s = parse_access_store(text);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(s->version, 1u);
  ASSERT_EQ(s->entries.size(), 1u);
  EXPECT_EQ(s->entries[0].nodes, (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(access_store_text(*s),
            "{\n  \"version\": 2,\n  \"entries\": [\n    {\n      \"endpoint\": \"e\",\n      \"nodes\": [\n"
            "        \"n1\",\n        \"n2\"\n      ]\n    }\n  ]\n}");
}

TEST(AccessStore, OmissionAndDefaultRules) {
  // A node holding nothing is left out; endpoints_can_grant_nodes null reads as unset.
  auto s = parse_access_store(
      R"({"node": {"rules": [], "modes": {"per_surface": {}}}, "endpoints_can_grant_nodes": null})");
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_TRUE(s->node.empty());
  EXPECT_FALSE(s->endpoints_can_grant_nodes.has_value());
  EXPECT_EQ(access_store_text(*s), "{\n  \"version\": 2\n}");

  // Origin and provenance default to any and manual and are left out again.
  auto r = json::parse_record<AccessRule>(R"({"subject": {"kind": "node", "node": "n"}, "decision": "deny"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->origin, RuleOrigin::Any);
  EXPECT_EQ(r->provenance, RuleProvenance::Manual);
  EXPECT_TRUE(r->surfaces.empty());
  EXPECT_EQ(json::to_compact_record(*r), R"({"subject":{"kind":"node","node":"n"},"decision":"deny"})");
  // The record is changed in place and written again: both members now differ from their defaults
  // and appear, while the still empty surfaces list stays out.
  r->origin = RuleOrigin::User;
  r->provenance = RuleProvenance::CodeRedeem;
  EXPECT_EQ(json::to_compact_record(*r),
            R"({"subject":{"kind":"node","node":"n"},"origin":"user","provenance":"code-redeem","decision":"deny"})");

  // Surface texts are kept as written.
  auto kept = json::parse_record<AccessRule>(
      R"({"subject": {"kind": "node", "node": "n"}, "surfaces": ["MSG", "web", "XFER"], "decision": "allow"})");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->surfaces, (std::vector<std::string>{"MSG", "web", "XFER"}));
}

TEST(AccessRecords, Faults) {
  // A valid subject, so that a refusal comes from the rest of the rule and not from the subject.
  const std::string subj = R"({"kind": "node", "node": "n"})";
  struct Case {
    std::string what;
    std::string message;
  };
  // Leaving origin out gives the default, but null is refused, and the same goes for surfaces. In
  // the array form decision is the fifth element: four elements end with length 4, and a sixth is
  // reported as trailing characters, unlike the tagged unions, which count the surplus in an
  // invalid length.
  const std::vector<std::pair<std::string, std::string>> rules{
      {R"({"subject": )" + subj + "}", "missing field `decision`"},
      {R"({"surfaces": []})", "missing field `subject`"},
      {R"({"subject": )" + subj + R"(, "decision": "Allow"})",
       "unknown variant `Allow`, expected `allow` or `deny`"},
      {R"({"subject": )" + subj + R"(, "decision": "allow", "origin": "admin"})",
       "unknown variant `admin`, expected one of `any`, `user`, `agent`"},
      {R"({"subject": )" + subj + R"(, "decision": "allow", "origin": null})", "expected value"},
      {R"({"subject": )" + subj + R"(, "decision": "allow", "provenance": "auto"})",
       "unknown variant `auto`, expected one of `manual`, `knock-approve`, `code-redeem`"},
      {R"({"subject": )" + subj + R"(, "decision": "allow", "decision": "allow"})",
       "duplicate field `decision`"},
      {R"({"subject": )" + subj + R"(, "decision": "allow", "surfaces": null})",
       "invalid type: null, expected a sequence"},
      {"[" + subj + R"(, [], "any", "manual"])", "invalid length 4, expected struct AccessRule with 5 elements"},
      {"[" + subj + R"(, [], "any", "manual", "allow", 1])", "trailing characters"},
  };
  for (auto& [text, message] : rules) EXPECT_EQ(trust_records_error_of<AccessRule>(text), message) << text;

  // The same missing name is reported in two ways: by field name for an object and by position for
  // an array, where nothing carries a name.
  EXPECT_EQ(trust_records_error_of<EndpointAcl>("{}"), "missing field `endpoint`");
  EXPECT_EQ(trust_records_error_of<EndpointAcl>("[]"), "invalid length 0, expected struct EndpointAcl with 3 elements");
  EXPECT_EQ(trust_records_error_of<EndpointAcl>(R"({"endpoint": "a", "endpoint": "a"})"), "duplicate field `endpoint`");
  EXPECT_EQ(trust_records_error_of<AccessEntry>("[]"), "invalid length 0, expected struct AccessEntry with 2 elements");
  EXPECT_EQ(trust_records_error_of<AccessEntry>(R"({"endpoint": "e", "nodes": null})"),
            "invalid type: null, expected a sequence");
  EXPECT_EQ(trust_records_error_of<CapturedSubnetModes>("[]"),
            "invalid length 0, expected struct CapturedSubnetModes with 2 elements");
  EXPECT_EQ(trust_records_error_of<CapturedSubnetModes>(R"(["lab", {}, 1])"), "trailing characters");
  EXPECT_EQ(trust_records_error_of<CapturedSubnetModes>(R"({"modes": {}})"), "missing field `subnet`");
  // Modes may be left out, as ["lab"] shows further down, but an explicit null does not stand for
  // that default.
  EXPECT_EQ(trust_records_error_of<CapturedSubnetModes>(R"({"subnet": "lab", "modes": null})"),
            "invalid type: null, expected struct Modes");
  EXPECT_EQ(trust_records_error_of<CapturedSubnetModes>(R"({"subnet": "a", "subnet": "a"})"), "duplicate field `subnet`");
  EXPECT_EQ(trust_records_error_of<AccessStore>(R"("x")"), "invalid type: string \"x\", expected struct AccessStore");
  // A negative version is a range fault of the u32, whereas a negative verdict number above is a
  // type fault. The case after it shows that a second document following the first is refused
  // rather than ignored.
  EXPECT_EQ(trust_records_error_of<AccessStore>(R"({"version": -1})"), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(trust_records_error_of<AccessStore>(R"({"version": 2} {})"), "trailing characters");
}

// A short array names the position of the first field that cannot be left out (here
// `decision`, after three defaulted fields), not the count of elements given.
// Disabled until the shared array-form reader counts that position.
TEST(AccessRecords, ShortArrayNamesTheFirstRequiredFieldsPosition) {
  EXPECT_EQ(trust_records_error_of<AccessRule>(R"([{"kind": "node", "node": "n"}])"),
            "invalid length 4, expected struct AccessRule with 5 elements");
}

// Elements missing at the end of an array take their defaults, so a record whose fields are all
// defaulted reads from [] as well as from {}. The required ones must still be there: EndpointAcl
// needs at least its name.
TEST(AccessRecords, ArrayFormsFillDefaults) {
  EXPECT_EQ(read_ok<NodeAcl>("[]"), NodeAcl{});
  EXPECT_EQ(read_ok<NodeAcl>("{}"), NodeAcl{});
  EXPECT_EQ(read_ok<EndpointAcl>(R"(["e"])"), (EndpointAcl{"e", {}, {}}));
  EXPECT_EQ(read_ok<CapturedSubnetModes>(R"(["lab"])"), (CapturedSubnetModes{"lab", {}}));
  // Member names are matched by exact case, so `Subnet` is an unknown member here. It neither
  // replaces the value nor counts as a duplicate.
  EXPECT_EQ(read_ok<CapturedSubnetModes>(R"({"subnet": "lab", "Subnet": "x"})"),
            (CapturedSubnetModes{"lab", {}}));
  EXPECT_EQ(read_ok<AccessEntry>(R"({"endpoint": "e"})"), (AccessEntry{"e", {}}));
  EXPECT_EQ(json::to_compact_record(AccessEntry{"e", {}}), R"({"endpoint":"e","nodes":[]})");
  // Array forms nest: the subject inside the array-form rule is itself written as a tag followed
  // by its field.
  auto rule = read_ok<AccessRule>(R"([["node", "n"], ["MSG"], "user", "code-redeem", "deny"])");
  EXPECT_EQ(rule, (AccessRule{Subject::Node{"n"}, {"MSG"}, RuleOrigin::User, RuleProvenance::CodeRedeem,
                              RuleDecision::Deny}));
}

// Repeats are treated differently by level: `all` is a field of the record, so a second one is an
// error even after a null, but per_surface is a map, where the later MSG replaces the earlier. A
// mode may be a plain string or an object with the mode as its only key and null as value. Null is
// accepted for `all`, not for a surface.
TEST(Modes, ReadingAndWriting) {
  struct Case {
    std::string text;
    std::string outcome;  // compact form written back, or the error
  };
  const std::vector<Case> cases{
      {"{}", "{}"},
      {"[]", "{}"},
      {R"({"all": null})", "{}"},
      {R"(["open"])", R"({"all":"open"})"},
      {R"({"all": {"open": null}})", R"({"all":"open"})"},
      {R"({"all": "closed", "per_surface": {"WEB": "open", "MSG": "closed"}})",
       R"({"all":"closed","per_surface":{"MSG":"closed","WEB":"open"}})"},
      {R"({"per_surface": {"MSG": "open", "MSG": "closed"}})", R"({"per_surface":{"MSG":"closed"}})"},
      {R"({"per_surface": {"web": "open"}})", R"({"per_surface":{"web":"open"}})"},
      {R"({"all": null, "all": "open"})", "duplicate field `all`"},
      {R"({"per_surface": {"MSG": null}})", "expected value"},
      {R"({"per_surface": null})", "invalid type: null, expected a map"},
      {R"({"all": "Open"})", "unknown variant `Open`, expected `open` or `closed`"},
      {R"(["open", {}, 1])", "trailing characters"},
      {R"("open")", "invalid type: string \"open\", expected struct Modes"},
  };
  // One column serves both results: success is compared by writing the value back in compact form,
  // failure by its message.
  for (auto& c : cases) {
    auto r = json::parse_record<Modes>(c.text);
    EXPECT_EQ(r ? json::to_compact_record(*r) : r.error().message, c.outcome) << c.text;
  }
}

TEST(Modes, ModeForPrefersTheExactKeyThenTheFirstFoldedOne) {
  Modes m;
  // Three keys that are equal once case is folded, with different modes, so the result reveals
  // which key was chosen. `all` stays unset, so an empty result below means that no surface key
  // matched.
  m.per_surface = {{"MSG", Mode::Closed}, {"Msg", Mode::Open}, {"msg", Mode::Open}, {"WEB", Mode::Open}};
  struct Case {
    std::string surface;
    std::optional<Mode> want;
  };
  const std::vector<Case> cases{
      {"MSG", Mode::Closed},  // exact
      {"Msg", Mode::Open},    // exact, although "MSG" folds equal and sorts first
      {"mSg", Mode::Closed},  // folded: first key in byte order ("MSG")
      {"web", Mode::Open},
      {"WEBX", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(m.mode_for(c.surface), c.want) << c.surface;
  EXPECT_EQ(Modes{}.mode_for("MSG"), std::nullopt);
  // Only A-Z fold: other bytes must match exactly.
  Modes u;
  // The two strings are the UTF-8 bytes of a capital and a small e with acute accent. They differ
  // in the second byte only, 0x89 against 0xa9, and no folding is applied to it, so the lookup
  // finds nothing.
  u.per_surface = {{"\xc3\x89", Mode::Open}};
  EXPECT_EQ(u.mode_for("\xc3\xa9"), std::nullopt);
}

TEST(AccessStoreError, Text) {
  EXPECT_EQ((AccessStoreError{"/h/identity/trust/access.json", "boom"}).text(),
            "access store unreadable at /h/identity/trust/access.json: boom");
}

// ---- grants.json ----

TEST(GrantStore, ReadsAndWrites) {
  // An empty grant store still writes `rows` as [], whereas the access store leaves its empty
  // lists out. Both {} and [] are read, since rows has a default.
  auto empty = parse_grant_store("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->rows.empty());
  EXPECT_EQ(grant_store_text(*empty), "{\n  \"rows\": []\n}");
  EXPECT_TRUE(parse_grant_store("[]").has_value());

  // Mixes an object row with an array row and adds an unknown member. A null qualifier reads as
  // unset, and the text written afterwards uses objects for both rows and leaves the unset
  // qualifier out.
  auto g = parse_grant_store(
      R"({"rows": [{"capability": "spawn-shell", "agent": "a1", "node": "n", "qualifier": null},
                    ["owner-shutdown", "a2", "n", "bash"]], "rows2": 1})");
  ASSERT_TRUE(g.has_value()) << g.error().text();
  ASSERT_EQ(g->rows.size(), 2u);
  EXPECT_EQ(g->rows[0], (GrantRow{"spawn-shell", "a1", "n", std::nullopt}));
  EXPECT_EQ(g->rows[1], (GrantRow{"owner-shutdown", "a2", "n", "bash"}));
  EXPECT_EQ(grant_store_text(*g),
            "{\n  \"rows\": [\n    {\n      \"capability\": \"spawn-shell\",\n      \"agent\": \"a1\",\n"
            "      \"node\": \"n\"\n    },\n    {\n      \"capability\": \"owner-shutdown\",\n"
            "      \"agent\": \"a2\",\n      \"node\": \"n\",\n      \"qualifier\": \"bash\"\n    }\n  ]\n}");
}

// Only the qualifier, the last of the four elements, may be left out: two elements stop at length
// 2, where node should stand, while three are read. A fifth element is trailing characters.
TEST(GrantStore, Faults) {
  const std::vector<ErrorCase> rows{
      {R"(["spawn-shell", "a"])", "invalid length 2, expected struct GrantRow with 4 elements"},
      {R"(["spawn-shell", "a", "n", null, 5])", "trailing characters"},
      {R"({"capability": "c", "agent": "a"})", "missing field `node`"},
  };
  for (auto& c : rows) EXPECT_EQ(trust_records_error_of<GrantRow>(c.text), c.message) << c.text;
  EXPECT_EQ(read_ok<GrantRow>(R"(["spawn-shell", "a", "n"])"), (GrantRow{"spawn-shell", "a", "n", std::nullopt}));
  EXPECT_EQ(trust_records_error_of<GrantStore>(R"({"rows": null})"), "invalid type: null, expected a sequence");
  EXPECT_EQ(trust_records_error_of<GrantStore>(R"({"rows": [], "rows": []})"), "duplicate field `rows`");
  EXPECT_EQ(trust_records_error_of<GrantStore>(R"("rows")"), "invalid type: string \"rows\", expected struct GrantStore");
}

}  // namespace trust_records_test
}  // namespace
