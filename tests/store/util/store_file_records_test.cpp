// The reading rules of the small store-file records: object and array forms, defaults,
// skipped keys and the exact error texts.
#include <gtest/gtest.h>

#include <string>

#include "proto/json_codec.hpp"
#include "store/context/commune_intent.hpp"
#include "store/iolog/sessions_log.hpp"
#include "store/serving/subnet_detachments.hpp"
#include "store/trust/enrollments.hpp"
#include "store/trust/gate_ledger.hpp"
#include "store/trust/seals.hpp"
#include "store/trust/visibility.hpp"

namespace {

using namespace qel::store;
using qel::proto::json::parse_record;

// One record text with the exact message its refusal must carry.
struct Case {
  const char* text;
  const char* error;  // "" reads
};

// T has to be named by the caller, since nothing in the arguments tells it; `record` only labels
// failures.
template <class T>
void check(const char* record, std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    auto r = parse_record<T>(c.text);
    // The first character decides: an empty string starts with its terminator, so the text must
    // parse. The streamed r.error() is evaluated only when the expectation fails, that is, when
    // there is an error to read.
    if (*c.error == 0) {
      EXPECT_TRUE(r) << record << " " << c.text << ": " << r.error().text();
    } else {
      // A text that parses by mistake ends this check here, before r.error() is read from a result
      // that holds a value; the calling test goes on.
      ASSERT_FALSE(r) << record << " " << c.text;
      EXPECT_EQ(r.error().message, c.error) << record << " " << c.text;
    }
  }
}

TEST(StoreFileRecords, SessionEntryAndCommuneIntent) {
  // The last three of the six fields are optional, so an array of three elements reads. One of two
  // elements is refused, and the message still counts all six. A trigger may be a plain string or
  // an object with the variant as its key and null as its value.
  check<SessionEntry>("SessionEntry",
                      {
                          {R"({"ts":"t","session_id":"s","trigger":"clear","x":[1]})", ""},
                          {R"({"ts":"t","session_id":"s","trigger":{"boot":null}})", ""},
                          {R"(["t","s","boot"])", ""},
                          {R"(["t","s"])", "invalid length 2, expected struct SessionEntry with 6 elements"},
                          {R"({"ts":"t","session_id":"s","trigger":"restart"})",
                           "unknown variant `restart`, expected one of `boot`, `clear`, `compact`"},
                          {R"({"ts":"t","ts":"u","session_id":"s","trigger":"boot"})", "duplicate field `ts`"},
                          {R"({"ts":"t","session_id":"s","trigger":"boot","ordinal":-1})",
                           "invalid value: integer `-1`, expected u64"},
                      });
  // An explicit null for an optional field reads the same as leaving the field out.
  auto e = parse_record<SessionEntry>(R"({"ts":"t","session_id":"s","trigger":"clear","cwd":null})");
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->cwd || e->ordinal || e->adapter);
  // With several fields absent, the error names the first one: {} reports `trigger`, not
  // `budget_secs`. An array that is too short is a length error, while one that is too long fails
  // as trailing characters.
  check<CommuneIntent>("CommuneIntent",
                       {
                           {R"({"trigger":"t","started_ms":1})", "missing field `budget_secs`"},
                           {R"({})", "missing field `trigger`"},
                           {R"(["t",1])", "invalid length 2, expected struct CommuneIntent with 3 elements"},
                           {R"(["t",1,2,3])", "trailing characters"},
                       });
}

TEST(StoreFileRecords, StoresWithDefaultsReadEmpty) {
  for (const char* empty : {"{}", "[]", R"({"unknown":{"deep":[null]}})"}) {
    EXPECT_EQ(parse_record<VisibilityStore>(empty).value(), VisibilityStore{}) << empty;
    EXPECT_EQ(parse_record<AttachmentStore>(empty).value(), AttachmentStore{}) << empty;
    EXPECT_EQ(parse_record<SealStore>(empty).value().records.size(), 0u) << empty;
    EXPECT_EQ(parse_record<EnrollStore>(empty).value().records.size(), 0u) << empty;
    EXPECT_EQ(parse_record<GateLedger>(empty).value(), GateLedger{}) << empty;
  }
  // 4294967296 is 2^32, one more than a u32 holds, so it is refused rather than wrapped to 0.
  check<GateLedger>("GateLedger", {
                                      {R"({"failures":-1})", "invalid value: integer `-1`, expected u32"},
                                      {R"({"failures":4294967296})",
                                       "invalid value: integer `4294967296`, expected u32"},
                                      {R"(7)", "invalid type: integer `7`, expected struct GateLedger"},
                                  });
  check<VisibilityStore>("VisibilityStore", {
                                                {R"({"default_hide":{"a":1}})", "invalid type: integer `1`, expected a boolean"},
                                                {R"({"sync_subnets":{"a":"lab"}})",
                                                 "invalid type: string \"lab\", expected a sequence"},
                                            });
  auto v = parse_record<VisibilityStore>(R"({"default_hide":{"b":true,"a":false,"b":false}})");
  ASSERT_TRUE(v);
  // "b" comes first in the text, yet "a" is first here: the map iterates by key, not by file
  // order.
  EXPECT_EQ(v->default_hide.begin()->first, "a");
  EXPECT_FALSE(v->default_hide.at("b"));  // a repeated key keeps its last value
}

TEST(StoreFileRecords, EnrollmentRecordFields) {
  // All five fields are needed in the array form too, so four elements fail. A number inside a
  // string is not converted.
  check<EnrollmentRecord>(
      "EnrollmentRecord",
      {
          {R"({"pubkey_hex":"00","node":"n","subnet":"s","enrolled_at":5,"backend_kind":"k","x":1})", ""},
          {R"({"pubkey_hex":"00","node":"n","node":"m","subnet":"s","enrolled_at":5,"backend_kind":"k"})",
           "duplicate field `node`"},
          {R"({"pubkey_hex":"00","node":"n","subnet":"s","enrolled_at":"5","backend_kind":"k"})",
           "invalid type: string \"5\", expected u64"},
          {R"(["00","n","s",5])", "invalid length 4, expected struct EnrollmentRecord with 5 elements"},
      });
}

}  // namespace
