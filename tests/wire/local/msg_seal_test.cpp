#include "wire/local/msg_seal.hpp"

#include <gtest/gtest.h>

#include "wire/msg_test_util.hpp"

namespace qel::wire::msg {
namespace {

using testing::fails_with;
using testing::reads_as;
using testing::round_trip;

TEST(SealRecords, RoundTrip) {
  round_trip(SealEnrollReq{"ep", "lab", "ab", "hello-kcm-rs256"},
             R"({"endpoint":"ep","subnet":"lab","pubkey_hex":"ab","backend_kind":"hello-kcm-rs256"})");
  round_trip(SealCeremonyReq{"ep", "lab", B64::of("hi"), {}}, R"({"endpoint":"ep","subnet":"lab","content_b64":"aGk="})");
  round_trip(SealCeremonyReq{"ep", "lab", B64::of("hi"), "x@lab"},
             R"({"endpoint":"ep","subnet":"lab","content_b64":"aGk=","destination":"x@lab"})");
  round_trip(SealCeremonyOpenEvent{1, 2, B64::of("hi"), "lab", {}, {}, {}, false},
             R"({"session_id":1,"ceremony_id":2,"content_b64":"aGk=","subnet":"lab"})");
  round_trip(SealCeremonyOpenEvent{1, 2, B64::of("hi"), "lab", "d", B64::of("p"), "abcd1234", true},
             R"({"session_id":1,"ceremony_id":2,"content_b64":"aGk=","subnet":"lab","destination":"d",)"
             R"("payload_to_sign_b64":"cA==","fido2_node":"abcd1234","offer_enroll":true})");
  round_trip(SealCeremonyCodeReq{5, {}, {}, {}, {}}, R"({"ceremony_id":5})");
  round_trip(SealCeremonyCodeReq{5, "123", "ff", "aa", "k"},
             R"({"ceremony_id":5,"code":"123","signature_hex":"ff","enroll_pubkey_hex":"aa","enroll_backend_kind":"k"})");
  round_trip(SealCeremonyResultEvent{1, 2, "refused", ""}, R"({"session_id":1,"ceremony_id":2,"outcome":"refused","detail":""})");
  round_trip(SealCeremonyReply{"admitted", "ok", "tok"}, R"({"outcome":"admitted","detail":"ok","token":"tok"})");
  round_trip(SealCeremonyReply{"refused", "", {}}, R"({"outcome":"refused","detail":""})");
  round_trip(BrokerImageReply{"0.69.0", 10, 10}, R"({"version":"0.69.0","supervisor_pid":10,"broker_pid":10})");
  round_trip(BrokerImageReply{}, R"({"version":"","supervisor_pid":null,"broker_pid":null})");
  round_trip(CoordinatorImageReply{}, R"({"version":null})");
  round_trip(CoordinatorImageReply{"0.69.0"}, R"({"version":"0.69.0"})");
  round_trip(CoordinatorImageAnnounce{"0.69.0", 3}, R"({"version":"0.69.0","generation":3})");
  round_trip(CoordinatorImageAnnounceReply{true}, R"({"accepted":true})");
  round_trip(BrainRestarted{false}, R"({"honored":false})");
  round_trip(StallEvictsReply{2, 1700000000000}, R"({"count":2,"last_ms":1700000000000})");
  round_trip(AdapterApplyReq{"a", "/s", "/i"}, R"({"adapter":"a","staging_dir":"/s","install_dir":"/i"})");
}

TEST(SealRecords, ReadRules) {
  reads_as(R"({"outcome":"refused"})", SealCeremonyReply{"refused", "", {}});
  reads_as(R"(["refused"])", SealCeremonyReply{"refused", "", {}});
  reads_as(R"({"outcome":"refused","token":null})", SealCeremonyReply{"refused", "", {}});
  reads_as(R"([1,2,"aGk=","lab"])", SealCeremonyOpenEvent{1, 2, B64{"aGk="}, "lab", {}, {}, {}, false});
  // The reader keeps base64 as text; only the user of the bytes decodes them.
  reads_as(R"({"session_id":1,"ceremony_id":2,"content_b64":"!!","subnet":"l","Payload_To_Sign_B64":"x"})",
           SealCeremonyOpenEvent{1, 2, B64{"!!"}, "l", {}, {}, {}, false});
  reads_as(R"([1,2,"admitted"])", SealCeremonyResultEvent{1, 2, "admitted", ""});
  reads_as(R"({"ceremony_id":5})", SealCeremonyCodeReq{5, {}, {}, {}, {}});
  reads_as(R"(["e","s","aGk="])", SealCeremonyReq{"e", "s", B64{"aGk="}, {}});
  reads_as(R"({})", BrokerImageReply{});
  reads_as(R"([])", BrokerImageReply{});
  reads_as(R"({"supervisor_pid":null,"broker_pid":null})", BrokerImageReply{});
  reads_as(R"({"version":null})", CoordinatorImageReply{});
  reads_as(R"([])", CoordinatorImageReply{});
  reads_as(R"({})", CoordinatorImageAnnounce{});
  reads_as(R"([])", CoordinatorImageAnnounceReply{});
  reads_as(R"({})", BrainRestarted{});
  reads_as(R"([5])", StallEvictsReply{5, 0});
  fails_with<SealCeremonyReply>({
      {R"([])", "invalid length 0, expected struct SealCeremonyReply with 3 elements"},
      {R"({"outcome":"refused","detail":null})", "invalid type: null, expected a string"},
  });
  fails_with<SealCeremonyOpenEvent>({
      {R"([1,2,"aGk="])", "invalid length 3, expected struct SealCeremonyOpenEvent with 8 elements"},
      {R"({"session_id":1,"ceremony_id":2,"content_b64":"a"})", "missing field `subnet`"},
      {R"({"session_id":1,"ceremony_id":2,"content_b64":"a","subnet":"l","offer_enroll":null})",
       "invalid type: null, expected a boolean"},
  });
  fails_with<SealCeremonyResultEvent>({
      {R"({"session_id":1,"ceremony_id":-3,"outcome":"x"})", "invalid value: integer `-3`, expected u64"},
  });
  fails_with<SealCeremonyCodeReq>({{R"({})", "missing field `ceremony_id`"}});
  fails_with<SealCeremonyReq>({{R"(["e","s"])", "invalid length 2, expected struct SealCeremonyReq with 4 elements"}});
  fails_with<AdapterApplyReq>({{R"({"adapter":"a","staging_dir":"/s"})", "missing field `install_dir`"}});
  fails_with<BrokerImageReply>({{R"({"version":null})", "invalid type: null, expected a string"}});
  fails_with<CoordinatorImageAnnounce>({{R"({"version":null})", "invalid type: null, expected a string"}});
}

TEST(SealRecords, EnrollmentStatement) {
  // SHA-256 of the text "ab".
  EXPECT_EQ(enrollment_statement("abcd1234", "lab", "hello-kcm-rs256", "ab"),
            "ENROLL AUTHENTICATOR — not a seal: admitting this ceremony enrolls a platform-authenticator public "
            "key into subnet security material.\n"
            "node: abcd1234\n"
            "subnet: lab\n"
            "backend: hello-kcm-rs256\n"
            "pubkey-sha256: fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603\n"
            "A member-or-admin code of 'lab' admits this enrollment; Esc cancels.");
}

}  // namespace
}  // namespace qel::wire::msg

namespace qel::wire::msg {
namespace {

TEST(SealRecords, TextReadingNamesPositions) {
  auto r = parse_msg<SealCeremonyResultEvent>(R"({"session_id":1,"ceremony_id":2,"ceremony_id":2,"outcome":"x"})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "duplicate field `ceremony_id` at line 1 column 45");
  auto ok = parse_msg<SealCeremonyResultEvent>("[1, 2, \"admitted\"]\n");
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(*ok, (SealCeremonyResultEvent{1, 2, "admitted", ""}));
}

}  // namespace
}  // namespace qel::wire::msg
