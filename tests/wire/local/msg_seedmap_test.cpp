#include "wire/local/msg_seedmap.hpp"

#include <gtest/gtest.h>

#include "wire/msg_test_util.hpp"

namespace qel::wire::msg {
namespace {

using testing::fails_with;
using testing::reads_as;
using testing::round_trip;

TEST(SeedRecords, RoundTripAndReadRules) {
  round_trip(Seed{4294967295u, "s1", "C:/w", "0"}, R"({"parent_pid":4294967295,"session_id":"s1","cwd":"C:/w","created":"0"})");
  round_trip(Seed{1, "s1", {}, "17"}, R"({"parent_pid":1,"session_id":"s1","created":"17"})");
  round_trip(TakeReq{9}, R"({"parent_pid":9})");
  round_trip(SeedResult{}, R"({})");
  round_trip(SeedResult{Seed{1, "s", {}, "2"}}, R"({"seed":{"parent_pid":1,"session_id":"s","created":"2"}})");

  reads_as(R"({"seed":null})", SeedResult{});
  reads_as(R"([])", SeedResult{});
  reads_as(R"({"seed":[1,"s",null,"2"]})", SeedResult{Seed{1, "s", {}, "2"}});
  reads_as(R"([1,"s",null,"2"])", Seed{1, "s", {}, "2"});
  fails_with<Seed>({
      {R"({"parent_pid":1,"session_id":"s"})", "missing field `created`"},
      {R"({"parent_pid":4294967296,"session_id":"s","created":"1"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"([1,"s","2"])", "invalid length 3, expected struct Seed with 4 elements"},
  });
  fails_with<TakeReq>({
      {R"({"parent_pid":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"([])", "invalid length 0, expected struct TakeReq with 1 element"},
  });
  fails_with<SeedResult>({{R"({"seed":{"parent_pid":1}})", "missing field `session_id`"}});
}

}  // namespace
}  // namespace qel::wire::msg
