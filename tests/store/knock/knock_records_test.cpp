#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "store/knock/knock_records.hpp"
#include "store/access/recent_outbound.hpp"
#include "support/temp_home.hpp"
#include "store/trust_test_util.hpp"
#include "support/files.hpp"

namespace {

using namespace qel::store;
namespace fs = std::filesystem;
using qel::test::put;
using qel::test::slurp;

std::string knock_error(const std::string& knock_json) {
  auto r = parse_knock_store(R"({"knocks":[)" + knock_json + "]}");
  return r ? std::string("<read>") : r.error().message;
}

const std::string kRequired =
    R"("id":"k1","knocker":"alice","knocker_node":"n1","target":"bob","tier":"endpoint","created_ms":1,"expires_ms":2,"state":"pending")";

TEST(KnockRecords, EmptyStoreIsBraces) {
  for (const char* text : {"{}", "[]", " {} "}) {
    auto s = parse_knock_store(text);
    ASSERT_TRUE(s) << text;
    EXPECT_EQ(*s, KnockStore{});
  }
  EXPECT_EQ(knock_store_text(KnockStore{}), "{}");
  EXPECT_FALSE(parse_knock_store(R"({"knocks":null})"));
  EXPECT_EQ(parse_knock_store("{} x").error().message, "trailing characters");
}

TEST(KnockRecords, KnockWithOnlyRequiredKeysWritesThemInOrder) {
  auto s = parse_knock_store("{\"knocks\":[{" + kRequired + "}]}");
  ASSERT_TRUE(s) << s.error().text();
  const Knock& k = s->knocks.at(0);
  EXPECT_TRUE(k.surfaces.empty());
  EXPECT_FALSE(k.mutual || k.outbound || k.as_user);
  EXPECT_FALSE(k.target_node || k.receipt_ms || k.answered);
  EXPECT_EQ(k.provenance, KnockProvenance::HandshakeStamped);
  EXPECT_EQ(knock_store_text(*s), R"({
  "knocks": [
    {
      "id": "k1",
      "knocker": "alice",
      "knocker_node": "n1",
      "target": "bob",
      "tier": "endpoint",
      "created_ms": 1,
      "expires_ms": 2,
      "state": "pending",
      "provenance": "handshake-stamped"
    }
  ]
})");
}

TEST(KnockRecords, KnockReadingFaults) {
  struct Case {
    std::string json;
    std::string error;
  };
  const std::string base = kRequired;
  auto without = [&](std::string key) {
    std::string s = "{" + base + "}";
    auto at = s.find("\"" + key + "\"");
    auto end = s.find_first_of(",}", s.find(':', at));
    if (s[end] == ',') ++end;
    s.erase(at, end - at);
    if (s[s.size() - 2] == ',') s.erase(s.size() - 2, 1);
    return s;
  };
  const Case cases[] = {
      {without("state"), "missing field `state`"},
      {"{" + base.substr(base.find("\"knocker\"")) + "}", "missing field `id`"},
      {"{" + base + R"(,"tier":"node"})", "duplicate field `tier`"},
      {"{" + base + R"(,"id":"k1"})", "duplicate field `id`"},
      {R"({"tier":"Node",)" + without("tier").substr(1), "unknown variant `Node`, expected `endpoint` or `node`"},
      {R"({"created_ms":-1,)" + without("created_ms").substr(1), "invalid value: integer `-1`, expected u64"},
      {R"({"created_ms":1.5,)" + without("created_ms").substr(1), "invalid type: floating point `1.5`, expected u64"},
      {"{" + base + R"(,"surfaces":null})", "invalid type: null, expected a sequence"},
      {"{" + base + R"(,"provenance":null})", "expected value"},
      {R"(["k1","alice","n1"])", "invalid length 3, expected struct Knock with 16 elements"},
      {R"(["k1","alice","n1","bob","endpoint",[]])",
       "invalid length 11, expected struct Knock with 16 elements"},
      {R"(["k1","alice","n1","bob","endpoint",[],false,false,null,null,false,1,2])",
       "invalid length 13, expected struct Knock with 16 elements"},
      {R"(["k1","alice","n1","bob","endpoint",[],false,false,null,null,false,1,2,"pending",null,"handshake-stamped",0])",
       "trailing characters"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_TRUE(knock_error(c.json).starts_with(c.error)) << knock_error(c.json);
  }
}

TEST(KnockRecords, KnockOptionalsAndForms) {
  auto s = parse_knock_store("{\"knocks\":[{" + kRequired +
                             R"(,"target_node":null,"receipt_ms":null,"answered":{"mutual":null},)"
                             R"("created_ms_x":{"deep":[1,2,{"x":null}]}}, )"
                             R"(["k2","a","n","t","node",[],false,false,null,null,false,18446744073709551615,2,"approved"]]})");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->knocks[0].answered, Directionality::Mutual);
  EXPECT_FALSE(s->knocks[0].target_node);
  EXPECT_EQ(s->knocks[1].created_ms, 18446744073709551615ull);
  EXPECT_EQ(s->knocks[1].tier, KnockTier::Node);
  EXPECT_FALSE(s->knocks[1].answered);

  Knock k = s->knocks[0];
  k.surfaces = {"MSG"};
  k.mutual = k.outbound = k.as_user = true;
  k.target_node = "n2";
  k.receipt_ms = 9;
  k.provenance = KnockProvenance::RedeemMutualRequest;
  KnockStore one;
  one.knocks.push_back(k);
  auto back = parse_knock_store(knock_store_text(one));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, one);
}

TEST(KnockRecords, CodeDefaultsAndImprint) {
  auto s = parse_knock_store(
      R"({"codes":[{"code":"c","target":"bob","tier":"node","created_ms":1,"expires_ms":2,"consumed_by":null}]})");
  ASSERT_TRUE(s) << s.error().text();
  const KnockCode& c = s->codes[0];
  EXPECT_EQ(c.directionality, Directionality::OneWay);
  EXPECT_EQ(c.form, KnockCodeForm::Legacy);
  EXPECT_FALSE(c.admit_node);
  EXPECT_FALSE(c.consumed_by);
  const std::string text = knock_store_text(*s);
  EXPECT_EQ(text.find("consumed_by"), std::string::npos);
  EXPECT_NE(text.find("\"directionality\": \"one-way\",\n      \"form\": \"legacy\",\n      "
                      "\"admit_node\": false"),
            std::string::npos)
      << text;

  auto with_monic = parse_knock_store(
      R"({"codes":[{"code":"c","target":"bob","tier":"node","created_ms":1,"expires_ms":2,"monic":{"owner":"bob","text":"a friend","x":[[1]]}}]})");
  ASSERT_TRUE(with_monic);
  EXPECT_EQ(with_monic->codes[0].monic, (MonicImprint{"bob", "a friend"}));
  auto missing_text = parse_knock_store(
      R"({"codes":[{"code":"c","target":"bob","tier":"node","created_ms":1,"expires_ms":2,"monic":{"owner":"bob"}}]})");
  ASSERT_FALSE(missing_text);
  EXPECT_EQ(missing_text.error().message, "missing field `text`");
}

TEST(KnockRecords, PreAuthReadsTheOlderKeyName) {
  auto plain = parse_knock_store(R"({"pre_auths":[{"key_id":"k","owner":"o","subject":"s"}]})");
  ASSERT_TRUE(plain);
  const MutualPreAuth& p = plain->pre_auths[0];
  EXPECT_EQ(p.kind, PreAuthKind::Knock);
  EXPECT_EQ(p.side, PreAuthSide::OpensOwnSide);
  EXPECT_TRUE(p.answerer_node.empty());
  EXPECT_FALSE(p.consumed);
  EXPECT_EQ(knock_store_text(*plain), R"({
  "pre_auths": [
    {
      "kind": "knock",
      "key_id": "k",
      "side": "opens-own-side",
      "owner": "o",
      "subject": "s"
    }
  ]
})");

  auto aliased = parse_knock_store(R"({"pre_auths":[{"knock_id":"k","owner":"o","subject":"s"}]})");
  ASSERT_TRUE(aliased) << aliased.error().text();
  EXPECT_EQ(*aliased, *plain);

  auto both = parse_knock_store(
      R"({"pre_auths":[{"key_id":"k","owner":"o","knock_id":"k","subject":"s"}]})");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message, "duplicate field `key_id`");
  auto direct = parse_mutual_pre_auth(R"({"knock_id":"k","knock_id":"j","owner":"o","subject":"s"})");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message, "duplicate field `key_id`");
  auto kind = parse_mutual_pre_auth(R"({"kind":{"code":null},"knock_id":"k","owner":"o","subject":"s"})");
  ASSERT_TRUE(kind);
  EXPECT_EQ(kind->kind, PreAuthKind::Code);
  EXPECT_EQ(kind->key_id, "k");

  EXPECT_EQ(parse_mutual_pre_auth(R"({"key_id":"k","owner":"o"})").error().message,
            "missing field `subject`");
  EXPECT_EQ(parse_mutual_pre_auth(R"({"key_id":"k","owner":"o","subject":"s","side":"requests_reverse"})")
                .error()
                .message,
            "unknown variant `requests_reverse`, expected `opens-own-side` or `requests-reverse`");
  EXPECT_EQ(parse_mutual_pre_auth(R"(["knock"])").error().message,
            "invalid length 1, expected struct MutualPreAuth with 8 elements");
  auto empty_answerer = parse_mutual_pre_auth(R"({"key_id":"k","owner":"o","subject":"s","answerer_node":""})");
  ASSERT_TRUE(empty_answerer);
}

TEST(KnockRecords, ArrivalsAndExchanges) {
  auto s = parse_knock_store(
      R"({"arrivals":[["n",7]],"consumed_exchanges":[{"code":"c","rec_id":"r","redeemer":"x","origin_node":"n","reverse_requested":true}]})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->arrivals[0], (ArrivalRow{"n", 7}));
  EXPECT_TRUE(s->consumed_exchanges[0].reverse_requested);
  EXPECT_EQ(parse_knock_store(R"({"arrivals":[{"node":"n"}]})").error().message, "missing field `ts_ms`");
  EXPECT_EQ(parse_knock_store(R"({"arrivals":[{"node":"n","ts_ms":-5}]})").error().message,
            "invalid value: integer `-5`, expected u64");
  EXPECT_EQ(parse_knock_store(R"({"arrivals":[["n",7,8]]})").error().message, "trailing characters");
  EXPECT_EQ(parse_knock_store(R"({"consumed_exchanges":[{"code":"c","rec_id":"r","redeemer":"x","origin_node":"n"}]})")
                .error()
                .message,
            "missing field `reverse_requested`");
  EXPECT_EQ(parse_knock_store(R"({"consumed_exchanges":[["c","r","x","n"]]})").error().message,
            "invalid length 4, expected struct ConsumedExchange with 5 elements");
}

TEST(RecentOutboundRecords, CompactFormAndRanges) {
  EXPECT_EQ(recent_outbound_text(RecentOutbound{}), R"({"rows":[]})");
  auto empty = parse_recent_outbound("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->rows.empty());
  auto max = parse_recent_outbound(R"({"rows":[{"endpoint":"a","node":"n","ts_ms":18446744073709551615}]})");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->rows[0].ts_ms, 18446744073709551615ull);
  EXPECT_EQ(recent_outbound_text(*max), R"({"rows":[{"endpoint":"a","node":"n","ts_ms":18446744073709551615}]})");
  EXPECT_FALSE(parse_recent_outbound(R"({"rows":[{"endpoint":"a","node":"n","ts_ms":18446744073709551616}]})"));
  EXPECT_FALSE(parse_recent_outbound(R"({"rows":null})"));
}

// ---- the file ----

class KnockFiles : public ::testing::Test {
 protected:
  fs::path file() const { return home_.path() / "identity" / "trust" / "knocks.json"; }
  qel::test::TempHome home_;
};

TEST_F(KnockFiles, MissingIsEmptyUnreadableIsAnError) {
  ASSERT_EQ(knock::store_path(), file());
  auto none = knock::load_store();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, KnockStore{});
  EXPECT_FALSE(fs::exists(file()));

  put(file(), R"({"knocks":[{"id":"k"}]})");
  auto bad = knock::load_store();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "knock inbox at " + file().string() +
                " could not be read (missing field `knocker` at line 1 column 21) \xE2\x80\x94 "
                "pending knocks cannot be listed or answered until it is repaired");
  auto refused = knock::modify([](KnockStore&) -> qel::Result<bool, std::string> { return true; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(slurp(file()), R"({"knocks":[{"id":"k"}]})") << "an unreadable ledger is never replaced";
}

TEST_F(KnockFiles, ConcurrentArrivalsFromSeveralProcessesAreAllKept) {
  constexpr int kProcs = 4;
  constexpr int kEach = 15;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) {
        auto r = knock::modify([&](KnockStore& s) -> qel::Result<bool, std::string> {
          s.arrivals.push_back(ArrivalRow{"node" + std::to_string(p), static_cast<std::uint64_t>(i)});
          return true;
        });
        if (!r) ::_exit(1);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto s = knock::load_store();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->arrivals.size(), static_cast<std::size_t>(kProcs * kEach));
}

}  // namespace
