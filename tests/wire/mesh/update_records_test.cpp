#include "wire/mesh/update_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/codec_cases.hpp"
#include "wire/files/daemon_config.hpp"
#include "wire/local/msg_session.hpp"
#include "wire/mesh/feed_records.hpp"
#include "wire/mesh/mesh_records.hpp"

namespace qel::wire {
namespace {

// The message of a failed read, "" when it read; positions are dropped.
template <class R>
std::string message(const R& r) {
  return r ? std::string() : r.error().message;
}

TEST(UpdateStreamRecords, QueryOfferFetchAndStatusQueryReadByTheFieldRules) {
  struct Case {
    std::string line;
    std::optional<UpdRecord> want;
    std::string fail;
  };
  const UpdRecord query{upd::Query{"u1", 12, "stable"}};
  const std::vector<Case> cases = {
      {R"({"kind": "query", "upd_id": "u1", "current_version": 12, "channel": "stable"})", query, ""},
      {R"(["query", "u1", 12, "stable"])", query, ""},
      {R"({"kind":"query","upd_id":"u1","current_version":"12","channel":"stable"})", {},
       "invalid type: string \"12\", expected u64"},
      {R"({"kind":"query","upd_id":"u1","current_version":-1,"channel":"stable"})", {},
       "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"query","upd_id":"u1","current_version":12.0,"channel":"stable"})", {},
       "invalid type: floating point `12.0`, expected u64"},
      {R"(["query", "u1", 12])", {}, "invalid length 2, expected struct variant UpdRecord::Query with 3 elements"},
      {R"(["query", "u1", 12, "stable", "x"])", {}, "invalid length 4, expected 3 elements in sequence"},
      {R"({"kind":"offer","upd_id":"u","metadata_json":"{}","signature_hex":"not hex","note":{"a":[1,2]}})",
       UpdRecord{upd::Offer{"u", "{}", "not hex"}}, ""},
      {R"({"kind":"offer","upd_id":"u","metadata_json":"{}"})", {}, "missing field `signature_hex`"},
      {R"({"kind":"fetch_artifact","upd_id":"u1"})", {}, "missing field `platform`"},
      {R"(["fetch_artifact","u1","x86_64-linux"])", UpdRecord{upd::FetchArtifact{"u1", "x86_64-linux"}}, ""},
      {R"(["fetch_artifact","u1"])", {},
       "invalid length 1, expected struct variant UpdRecord::FetchArtifact with 2 elements"},
      {R"({"kind":"status_query","upd_id":"a","upd_id":"b"})", {}, "duplicate field `upd_id`"},
      {R"(["status_query"])", {}, "invalid length 0, expected struct variant UpdRecord::StatusQuery with 1 element"},
      {R"({"kind":"status_query","upd_id":"a"})", UpdRecord{upd::StatusQuery{"a"}}, ""},
  };
  for (const auto& c : cases) {
    auto r = UpdRecord::from_json_line(c.line);
    EXPECT_EQ(message(r), c.fail) << c.line;
    if (c.want && r) {
      EXPECT_EQ(*r, *c.want) << c.line;
      auto back = UpdRecord::from_json_line(r->to_json());
      ASSERT_TRUE(back) << r->to_json();
      EXPECT_EQ(*back, *r);
    }
  }
}

TEST(UpdateStreamRecords, UpToDateFetchStatusChunkDoneAndErrReadByTheFieldRules) {
  struct Case {
    std::string line;
    std::optional<UpdRecord> want;
    std::string fail;
  };
  const UpdRecord done{upd::Done{"u", 5}};
  const UpdRecord bare_status{upd::Status{"u"}};
  const std::vector<Case> cases = {
      {R"({"kind":"done","total":5,"upd_id":"u"})", done, ""},
      {R"({"kind":"done","upd_id":"u"})", {}, "missing field `total`"},
      {R"({"kind":"done","total":5})", {}, "missing field `upd_id`"},
      {R"(["done","u",5])", done, ""},
      {R"(["done","u"])", {}, "invalid length 1, expected struct variant UpdRecord::Done with 2 elements"},
      {R"(["done","u",5,6])", {}, "invalid length 3, expected 2 elements in sequence"},
      {R"({"kind":"done","upd_id":"u","total":18446744073709551615})",
       UpdRecord{upd::Done{"u", 18446744073709551615ull}}, ""},
      // Refused; the reader's words for a number past u64 are the JSON layer's.
      {R"({"kind":"done","upd_id":"u","total":18446744073709551616})", {}, "*"},
      {R"({"kind":"done","upd_id":"u","total":-1})", {}, "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"done","upd_id":"u","total":5.0})", {}, "invalid type: floating point `5.0`, expected u64"},
      {R"({"kind":"done","upd_id":"u","total":"5"})", {}, "invalid type: string \"5\", expected u64"},
      {R"({"kind":"err","upd_id":"a","upd_id":"b","message":"m"})", {}, "duplicate field `upd_id`"},
      {R"({"kind":"err","upd_id":"a","message":"m"})", UpdRecord{upd::Err{"a", "m"}}, ""},
      {R"({"kind":"chunk","upd_id":"u","offset":0,"data_b64":"","extra":[1,2]})",
       UpdRecord{upd::Chunk{"u", 0, B64{""}}}, ""},
      {R"({"kind":"chunk","upd_id":"u","offset":0})", {}, "missing field `data_b64`"},
      {R"({"kind":"fetch","UPD_ID":"u"})", {}, "missing field `upd_id`"},
      {R"({"kind":"fetch","upd_id":7})", {}, "invalid type: integer `7`, expected a string"},
      {R"(["status","u"])", bare_status, ""},
      {R"({"kind":"status","upd_id":"u"})", bare_status, ""},
      {R"({"kind":"status","upd_id":"u","channel":null,"staged_version":null})", bare_status, ""},
      {R"({"kind":"status","upd_id":"u","channel":null,"channel":"stable"})", {}, "duplicate field `channel`"},
      {R"(["up_to_date","u","v"])", {}, "invalid length 2, expected 1 element in sequence"},
      {R"({"kind":"up_to_date","upd_id":"u"})", UpdRecord{upd::UpToDate{"u"}}, ""},
  };
  for (const auto& c : cases) {
    auto r = UpdRecord::from_json_line(c.line);
    if (c.fail == "*") {
      EXPECT_FALSE(r) << c.line;
      continue;
    }
    EXPECT_EQ(message(r), c.fail) << c.line;
    if (c.want && r) {
      EXPECT_EQ(*r, *c.want) << c.line;
      auto back = UpdRecord::from_json_line(r->to_json());
      ASSERT_TRUE(back) << r->to_json();
      EXPECT_EQ(*back, *r);
    }
  }
}

TEST(AppliedState, PendingAndRolledBackReadByTheFieldRules) {
  using applied::AppliedPending;
  using applied::RolledBack;
  struct Case {
    std::string text;
    std::optional<AppliedRecord> want;
    std::string fail;
  };
  const std::vector<Case> cases = {
      {R"({"phase":"applied-pending","version":7,"rollback_binary":"x","candidate_started_ms":12})",
       AppliedRecord{AppliedPending{7, "x", 12, {}}}, ""},
      {R"({"phase":"applied-pending","version":7,"rollback_binary":"x","candidate_started_ms":12,"prior_version":null})",
       AppliedRecord{AppliedPending{7, "x", 12, {}}}, ""},
      {R"({"phase":"applied-pending","version":7,"rollback_binary":"x","candidate_started_ms":12,"prior_version":6})",
       AppliedRecord{AppliedPending{7, "x", 12, 6}}, ""},
      {R"({"phase":"applied-pending","version":7,"rollback_binary":"x","candidate_started_ms":12,"prior_version":null,"prior_version":6})",
       {}, "duplicate field `prior_version`"},
      {R"(["applied-pending", 7, "x", 12])", AppliedRecord{AppliedPending{7, "x", 12, {}}}, ""},
      {R"(["applied-pending", 7, "x"])", {},
       "invalid length 2, expected struct variant AppliedRecord::AppliedPending with 4 elements"},
      {R"({"phase":"rolled-back","quarantine_version":9})", {}, "missing field `running_version`"},
      {R"(["rolled-back", 9, 8, "b"])", AppliedRecord{RolledBack{9, 8, "b"}}, ""},
      {R"(["rolled-back", 9, 8])", {},
       "invalid length 2, expected struct variant AppliedRecord::RolledBack with 3 elements"},
  };
  for (const auto& c : cases) {
    auto r = read_applied_record(c.text);
    EXPECT_EQ(message(r), c.fail) << c.text;
    if (c.want && r) {
      EXPECT_EQ(*r, *c.want) << c.text;
      EXPECT_EQ(read_applied_record(write_applied_record(*r)).value(), *r);
    }
  }
}

TEST(UpdateSetProvenance, EveryFieldIsOptional) {
  struct Case {
    std::string text;
    std::optional<UpdateSetProvenance> want;
    std::string fail;
  };
  const std::vector<Case> cases = {
      {"null", std::nullopt, ""},
      {"{}", UpdateSetProvenance{}, ""},
      {"[]", UpdateSetProvenance{}, ""},
      {R"(["abc", true])", UpdateSetProvenance{"abc", true, {}, {}}, ""},
      {R"({"git_commit":null,"build_host":"ci-7","build_timestamp_ms":1700000000000,"later":[1]})",
       UpdateSetProvenance{{}, {}, "ci-7", 1700000000000}, ""},
      {R"({"git_dirty":"yes"})", {}, "invalid type: string \"yes\", expected a boolean"},
      {R"({"git_dirty":true,"git_dirty":false})", {}, "duplicate field `git_dirty`"},
      {R"(["a", false, "h", 1, 2])", {}, "trailing characters"},
      {R"("abc")", {}, "invalid type: string \"abc\", expected struct UpdateSetProvenance"},
      {"7", {}, "invalid type: integer `7`, expected struct UpdateSetProvenance"},
  };
  for (const auto& c : cases) {
    auto r = UpdateSetProvenance::read_optional(c.text);
    EXPECT_EQ(message(r), c.fail) << c.text;
    if (!r) continue;
    EXPECT_EQ(*r, c.want) << c.text;
    if (*r) {
      EXPECT_EQ(UpdateSetProvenance::read_optional(write_provenance(**r)).value(), *r);
    }
  }
  EXPECT_EQ(write_provenance({"abc", false, {}, 5}), R"({"git_commit":"abc","git_dirty":false,"build_timestamp_ms":5})");

  auto docs = UpdateDocsMetadata::read_optional(R"({"sha256":"ab","asset_name":"docs.zip"})");
  ASSERT_TRUE(docs && *docs);
  EXPECT_EQ(**docs, (UpdateDocsMetadata{"docs.zip", "ab"}));
  EXPECT_EQ(write_docs_metadata(**docs), R"({"asset_name":"docs.zip","sha256":"ab"})");
  EXPECT_FALSE(UpdateDocsMetadata::read_optional("null").value());
  EXPECT_EQ(message(UpdateDocsMetadata::read_optional(R"({"asset_name":"d"})")), "missing field `sha256`");
}

TEST(UpdateSetProvenance, OptionalValuesOfOtherRecords) {
  // daemon.json ports.
  struct Case {
    std::string text;
    std::string fail;
  };
  const std::vector<Case> config = {
      {R"({"docs_port":65535})", ""},
      {R"({"docs_port":null,"lan_bootstrap_port":null})", ""},
      {R"({"docs_port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"docs_port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"lan_bootstrap_port":80.5})", "invalid type: floating point `80.5`, expected u16"},
      {R"({"detached_subnets":null,"startup_endpoints":null})", ""},
      {R"({"detached_subnets":"lab"})", "invalid type: string \"lab\", expected a sequence"},
  };
  for (const auto& c : config) EXPECT_EQ(message(read_daemon_config_file(c.text)), c.fail) << c.text;
  auto port = read_daemon_config_file(R"({"docs_port":65535,"lan_bootstrap_port":null})");
  ASSERT_TRUE(port);
  EXPECT_EQ(port->docs_port, 65535);
  EXPECT_FALSE(port->lan_bootstrap_port);

  // A registry row's last activity.
  const std::string row = R"({"node":"n","status":"Active","epoch":1)";
  auto active = instance_from_json(row + R"(,"last_active_ms":5})");
  ASSERT_TRUE(active) << active.error().text();
  EXPECT_EQ(active->last_active_ms, 5u);
  auto never = instance_from_json(row + R"(,"last_active_ms":null})");
  ASSERT_TRUE(never) << never.error().text();
  EXPECT_FALSE(never->last_active_ms);
  EXPECT_EQ(message(instance_from_json(row + R"(,"last_active_ms":"5"})")),
            "invalid type: string \"5\", expected u64");

  // A spawn request's translation program, read from an already parsed payload.
  const std::string spawn = R"({"program":"sh","args":[],"rows":24,"cols":80,"endpoint":"e","cwd":"/","env":{})";
  auto none = read_msg<msg::SpawnReq>(testing::value_of(spawn + R"(,"translation_binary":null})"));
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(none->translation_binary);
  auto two = read_msg<msg::SpawnReq>(testing::value_of(spawn + R"(,"translation_binary":["a","b"]})"));
  ASSERT_TRUE(two) << two.error().text();
  EXPECT_EQ(two->translation_binary, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(read_msg<msg::SpawnReq>(testing::value_of(spawn + R"(,"translation_binary":"a"})")));
  EXPECT_FALSE(read_msg<msg::SpawnReq>(testing::value_of(spawn + R"(,"translation_binary":[1]})")));
}

TEST(KeyPositions, KeysMapToTheirDeclarationPlace) {
  struct Case {
    std::optional<std::size_t> (*of)(std::string_view);
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {key_position::upd_status, {"upd_id", "channel", "staged_version", "applied_version", "last_outcome"}},
      {key_position::upd_query, {"upd_id", "current_version", "channel"}},
      {key_position::upd_offer, {"upd_id", "metadata_json", "signature_hex"}},
      {key_position::upd_fetch_artifact, {"upd_id", "platform"}},
      {key_position::seal_ceremony_code, {"ceremony_id", "code", "signature_hex", "enroll_pubkey_hex", "enroll_backend_kind"}},
      {key_position::serve_lan_up, {"url", "shas", "port", "already_up", "binder"}},
      {key_position::shell_link_request, {"owner", "shell_ref", "action", "args", "op_id"}},
      {key_position::applied_pending, {"version", "rollback_binary", "candidate_started_ms", "prior_version"}},
      {key_position::rolled_back, {"quarantine_version", "running_version", "rollback_binary"}},
  };
  for (const auto& c : cases) {
    for (std::size_t i = 0; i < c.keys.size(); ++i) EXPECT_EQ(c.of(c.keys[i]), i) << c.keys[i];
    EXPECT_FALSE(c.of("kind"));
    EXPECT_FALSE(c.of("UPD_ID"));
    EXPECT_FALSE(c.of(""));
  }
}

}  // namespace
}  // namespace qel::wire

namespace qel::wire {
namespace {

TEST(UpdateSetProvenance, NullAmongBlanksIsNoneAndAWordLikeNullIsRefused) {
  for (const char* text : {" \t\r\n null \n", "null"}) {
    auto docs = UpdateDocsMetadata::read_optional(text);
    ASSERT_TRUE(docs) << text;
    EXPECT_FALSE(docs->has_value()) << text;
    auto prov = UpdateSetProvenance::read_optional(text);
    ASSERT_TRUE(prov) << text;
    EXPECT_FALSE(prov->has_value()) << text;
  }
  for (const char* text : {"nul", "nulls", "nope", " n"}) {
    EXPECT_FALSE(UpdateDocsMetadata::read_optional(text)) << text;
    EXPECT_FALSE(UpdateSetProvenance::read_optional(text)) << text;
  }
}

}  // namespace
}  // namespace qel::wire
