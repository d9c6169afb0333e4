#include "wire/local/minter.hpp"

#include <gtest/gtest.h>

#include "wire/msg_test_util.hpp"
#include "wire/local/msg_session.hpp"

namespace qel::wire::msg {
namespace {

using testing::fails_with;
using testing::reads_as;
using testing::round_trip;

// The minter travels inside the records that carry an op id; InputReq shows it.
InputReq with(std::optional<Minter> m) { return InputReq{1, B64{}, 2, m, true}; }

TEST(Minter, EverySpellingRoundTrips) {
  const std::pair<Minter, const char*> all[] = {{Minter::Legacy, "legacy"}, {Minter::Cli, "cli"},
                                                {Minter::Pump, "pump"},     {Minter::Rc, "rc"},
                                                {Minter::Shell, "shell"},   {Minter::Wake, "wake"}};
  for (auto [m, s] : all)
    round_trip(with(m), std::string(R"({"session_id":1,"data_b64":"","op_id":2,"minter":")") + s +
                            R"(","ack":true})");
  round_trip(with(std::nullopt), R"({"session_id":1,"data_b64":"","op_id":2,"ack":true})");
}

TEST(Minter, ReadsStringOrSingleKeyObject) {
  reads_as(R"({"session_id":1,"data_b64":"","op_id":2,"minter":{"rc":null}})", with(Minter::Rc));
  reads_as(R"({"session_id":1,"data_b64":"","op_id":2,"minter":null})", with(std::nullopt));
  fails_with<InputReq>({
      {R"({"session_id":1,"data_b64":"","minter":"Shell"})",
       "unknown variant `Shell`, expected one of `legacy`, `cli`, `pump`, `rc`, `shell`, `wake`"},
      {R"({"session_id":1,"data_b64":"","minter":{"rc":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"session_id":1,"data_b64":"","minter":{}})", "invalid value: map, expected map with a single key"},
      {R"({"session_id":1,"data_b64":"","minter":{"rc":null,"cli":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"session_id":1,"data_b64":"","minter":3})", "invalid type: integer `3`, expected string or map"},
      {R"({"session_id":1,"data_b64":"","minter":{"nope":null}})",
       "unknown variant `nope`, expected one of `legacy`, `cli`, `pump`, `rc`, `shell`, `wake`"},
  });
}

}  // namespace
}  // namespace qel::wire::msg
