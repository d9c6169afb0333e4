/*
 * Pins the exact text form of the stores' enums and of DispatchStatus, since these spellings are
 * what JSON records hold. One template walks each plain enum through its definition table, the
 * spelling functions and the JSON codec, so the three can't drift apart. The remaining tests feed
 * JSON text to parse_record and compare either the value written back or the exact error message.
 * Together they fix which loose forms are accepted on reading and the single form that is written.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/json_codec.hpp"
#include "store/access/access_records.hpp"
#include "store/util/store_enums.hpp"
#include "store/util/store_enums_codec.hpp"
#include "store/trust/subnet_records.hpp"

namespace {

using namespace qel::store;
namespace json = qel::proto::json;

// Gives the error's message without its position. Text that parses gives "<read>", so a wrongly
// accepted input shows up as a mismatch instead of reaching for an error that isn't there.
template <class T>
std::string error_of(std::string_view text) {
  auto r = json::parse_record<T>(text);
  if (r) return "<read>";
  return r.error().message;
}

// Every spelling in declaration order, the first value being the default.
template <class E>
void expect_set(const std::vector<std::string_view>& spellings) {
  // The definition table is found by the argument's type; its value plays no part in what is
  // checked here.
  const auto& def = enum_def(E{});
  // This must stop the function on a mismatch, because the loop indexes the table by the positions
  // of the expected list.
  ASSERT_EQ(def.values.size(), spellings.size()) << def.name;
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    // The cast ties position to number: the enumerators must count up from 0 without gaps, in the
    // order of the list.
    E value = static_cast<E>(i);
    EXPECT_EQ(def.values[i].first, value) << def.name;
    EXPECT_EQ(spelling_of(value), spellings[i]) << def.name;
    auto back = parse_spelling<E>(spellings[i]);
    ASSERT_TRUE(back.has_value()) << def.name << " " << spellings[i];
    EXPECT_EQ(*back, value);
    // Written as the JSON string of the spelling, read back the same.
    EXPECT_EQ(json::to_compact(json::Codec<E>::write(value)), "\"" + std::string(spellings[i]) + "\"");
    // Reading goes through the full parser on quoted text, not through parse_spelling alone, so
    // the codec's reading half is covered as well.
    auto read = json::parse_record<E>("\"" + std::string(spellings[i]) + "\"");
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(*read, value);
  }
  EXPECT_EQ(E{}, static_cast<E>(0)) << def.name << ": the default is the first value";
}

// Each list must hold every spelling of its set, in order. Adding, removing or moving an
// enumerator fails here until its list follows; in RuleOrigin, for instance, "user" must stay
// value 1 and "any" the default.
TEST(StoreEnums, EverySetSpellsItsValuesInDeclarationOrder) {
  expect_set<Mode>({"open", "closed"});
  expect_set<RuleOrigin>({"any", "user", "agent"});
  expect_set<RuleProvenance>({"manual", "knock-approve", "code-redeem"});
  expect_set<RuleDecision>({"allow", "deny"});
  expect_set<KnockState>({"pending", "approved", "denied", "expired"});
  expect_set<KnockTier>({"endpoint", "node"});
  expect_set<Directionality>({"one-way", "mutual"});
  expect_set<KnockProvenance>({"handshake-stamped", "redeem-mutual-request"});
  expect_set<KnockCodeForm>({"legacy", "sealed"});
  expect_set<PreAuthKind>({"knock", "code"});
  expect_set<PreAuthSide>({"opens-own-side", "requests-reverse"});
  expect_set<MonicOrigin>({"manual", "knock-approve", "clone"});
  expect_set<TriggerKind>({"sender", "content", "json", "user-input", "agent-output"});
  expect_set<ContactDirection>({"inbound", "outbound"});
  expect_set<ServedKind>({"file", "dir", "attachment"});
  expect_set<SessionTrigger>({"boot", "clear", "compact"});
  expect_set<PidRole>({"relay", "binder"});
}

// Spellings are matched without trimming or case folding, and an underscore doesn't stand in for a
// hyphen. The message quotes the input as given and lists the choices: two are joined by "or",
// more are introduced by "one of".
TEST(StoreEnums, ParsingIsExactAndNamesEverySpellingWhenItFails) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> modes{
      {"Open", "unknown variant `Open`, expected `open` or `closed`"},
      {"OPEN", "unknown variant `OPEN`, expected `open` or `closed`"},
      {" open", "unknown variant ` open`, expected `open` or `closed`"},
      {"open ", "unknown variant `open `, expected `open` or `closed`"},
      {"", "unknown variant ``, expected `open` or `closed`"},
  };
  for (auto& c : modes) {
    auto r = parse_spelling<Mode>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.message);
  }
  EXPECT_EQ(parse_spelling<RuleOrigin>("admin").error(),
            "unknown variant `admin`, expected one of `any`, `user`, `agent`");
  EXPECT_EQ(parse_spelling<TriggerKind>("user_input").error(),
            "unknown variant `user_input`, expected one of `sender`, `content`, `json`, "
            "`user-input`, `agent-output`");
}

// A value may be a plain string or an object with that spelling as its one key and null beside it.
// No key, a second key or another JSON type gives "expected value", whereas a wrong spelling is
// named alike in both forms. A payload other than null has its own error, as the 1 in the fourth
// case shows.
TEST(StoreEnums, JsonReadingAcceptsTheStringAndTheUnitObjectForms) {
  struct Case {
    std::string text;
    std::string outcome;  // "open"/"closed" or the error message
  };
  const std::vector<Case> cases{
      {R"("closed")", "closed"},
      {R"({"closed": null})", "closed"},
      {R"( { "open" : null } )", "open"},
      {R"({"closed": 1})", "invalid type: integer `1`, expected unit"},
      {R"({"closed": null, "open": null})", "expected value"},
      {R"({})", "expected value"},
      {R"(0)", "expected value"},
      {R"(true)", "expected value"},
      {R"(null)", "expected value"},
      {R"(["open"])", "expected value"},
      {R"("Open")", "unknown variant `Open`, expected `open` or `closed`"},
      {R"({"Open": null})", "unknown variant `Open`, expected `open` or `closed`"},
      {R"("ope)", "EOF while parsing a string"},
  };
  for (auto& c : cases) {
    auto r = json::parse_record<Mode>(c.text);
    // Success and failure are folded into one string, so a single column of the table can state
    // either outcome.
    std::string got = r ? std::string(spelling_of(*r)) : r.error().message;
    EXPECT_EQ(got, c.outcome) << c.text;
  }
}

// The column is that of the string's closing quote: two spaces, six characters of key, a colon and
// a space make 10, and the quoted "Open" fills columns 11 to 16.
TEST(StoreEnums, UnknownSpellingInARecordCarriesItsPosition) {
  auto r = json::parse_record<DeclaredSeen>("{\n  \"mode\": \"Open\"\n}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "unknown variant `Open`, expected `open` or `closed` at line 2 column 16");
}

// Null and absence both read as unset, and unset is written by leaving the key out, so an explicit
// null doesn't survive a rewrite.
TEST(StoreEnums, OptionalSetFieldsAreUnsetWhenNullOrAbsentAndNeverWrittenAsNull) {
  for (std::string text : {R"({"all": null})", R"({})"}) {
    auto m = json::parse_record<Modes>(text);
    ASSERT_TRUE(m.has_value()) << text;
    EXPECT_FALSE(m->all.has_value());
    EXPECT_EQ(json::to_compact_record(*m), "{}");
  }
  // The mode is left unset. None of the values filled in contains "mode" or "null", so searching
  // the whole text for those words is enough.
  SubnetRecord rec;
  rec.name = "lab";
  rec.seed_hex = "s";
  rec.created = "0";
  auto text = json::to_compact_record(rec);
  EXPECT_EQ(text.find("mode"), std::string::npos) << text;
  EXPECT_EQ(text.find("null"), std::string::npos) << text;
}

// ---- DispatchStatus ----

TEST(DispatchStatus, ReadsAndWritesTheExternallyTaggedForm) {
  struct Case {
    std::string text;
    std::string written;  // the compact form written back; empty: same as text
  };
  // The code covers the full signed 32-bit range, with both ends listed. Looser input is read but
  // written back in the one usual form: the array [7] fills the fields by position and becomes
  // {"code":7}, the unknown key "other" is dropped, and {"delivered":null} shrinks to the bare
  // string.
  const std::vector<Case> cases{
      {R"("delivered")", ""},
      {R"("no_perch")", ""},
      {R"("seal_minted")", ""},
      {R"({"not_delivered":{"code":-1}})", ""},
      {R"({"not_delivered":{"code":-2147483648}})", ""},
      {R"({"not_delivered":{"code":2147483647}})", ""},
      {R"({"seal_refused":{"reason":"no \"ceremony\""}})", ""},
      {R"({"delivered":null})", R"("delivered")"},
      {R"({"not_delivered":[7]})", R"({"not_delivered":{"code":7}})"},
      {R"({"not_delivered":{"other":1,"code":3}})", R"({"not_delivered":{"code":3}})"},
      {R"({"seal_refused":["r"]})", R"({"seal_refused":{"reason":"r"}})"},
  };
  for (auto& c : cases) {
    auto r = json::parse_record<DispatchStatus>(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().text();
    EXPECT_EQ(json::to_compact_record(*r), c.written.empty() ? c.text : c.written) << c.text;
  }
}

// A status that carries data can't be a bare string, and one without data takes no payload but
// null. Its fields must be present, given once and of the right type: 2147483648 is one past the
// largest code and is refused, not wrapped, and 1.5 is not rounded.
TEST(DispatchStatus, RefusesWhatIsNotOneOfItsForms) {
  struct Case {
    std::string text;
    std::string message;
  };
  // An empty array is reported by its length and an empty object by the field it lacks, so the
  // same gap has two messages depending on the form used.
  const std::vector<Case> cases{
      {R"("not_delivered")", "invalid type: unit variant, expected struct variant"},
      {R"("seal_refused")", "invalid type: unit variant, expected struct variant"},
      {R"("Delivered")",
       "unknown variant `Delivered`, expected one of `delivered`, `no_perch`, `not_delivered`, "
       "`seal_minted`, `seal_refused`"},
      {R"({"bounced":null})",
       "unknown variant `bounced`, expected one of `delivered`, `no_perch`, `not_delivered`, "
       "`seal_minted`, `seal_refused`"},
      {R"({"not_delivered":{"code":2147483648}})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"not_delivered":{"code":1.5}})", "invalid type: floating point `1.5`, expected i32"},
      {R"({"not_delivered":{}})", "missing field `code`"},
      {R"({"not_delivered":{"code":1,"code":2}})", "duplicate field `code`"},
      {R"({"not_delivered":[]})",
       "invalid length 0, expected struct variant DispatchStatus::NotDelivered with 1 element"},
      {R"({"seal_refused":{}})", "missing field `reason`"},
      {R"({"seal_refused":[]})",
       "invalid length 0, expected struct variant DispatchStatus::SealRefused with 1 element"},
      {R"({"delivered":1})", "invalid type: integer `1`, expected unit"},
      {R"({"seal_minted":null,"delivered":null})", "expected value"},
      {R"({})", "expected value"},
      {R"(0)", "expected value"},
      {R"(null)", "expected value"},
      {R"(["delivered"])", "expected value"},
  };
  // Only the message is compared, so the table stays free of line and column numbers.
  for (auto& c : cases) EXPECT_EQ(error_of<DispatchStatus>(c.text), c.message) << c.text;
}

}  // namespace
