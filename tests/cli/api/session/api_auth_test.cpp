#include "cli/api/session/api_auth.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli/home.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "support/env.hpp"

using namespace qel::cli;
using namespace qel::cli::api;
using qel::cli::testing::TempHome;
namespace perch = qel::store::perch;

namespace {

std::string session_of(const std::string& id) {
  auto rec = qel::store::info_json::read(perch::endpoint_dir(id));
  return rec ? rec->session_id : "<none>";
}

// A pid that no process holds right now: a child that has been reaped.
std::uint32_t dead_pid() {
  pid_t p = ::fork();
  if (p == 0) ::_exit(0);
  int st = 0;
  ::waitpid(p, &st, 0);
  return static_cast<std::uint32_t>(p);
}

}  // namespace

TEST(CallerProofSource, OptionsWinAndEmptyValuesHideTheVariables) {
  qel::test::ScopedEnv t("QEL_API_TOKEN", "envtok");
  qel::test::ScopedEnv s("VUN_SESSION_ID", "envsid");
  struct Case {
    std::optional<std::string> token, sid;
    std::optional<std::string> want_token, want_sid;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "envtok", "envsid"},
      {"tok", "sid", "tok", "sid"},
      {"", "", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, "envsid"},
  };
  for (const auto& c : cases) {
    auto p = token_source(c.token, c.sid);
    EXPECT_EQ(p.token, c.want_token);
    EXPECT_EQ(p.session_id, c.want_sid);
  }
  qel::test::ScopedEnv blank("QEL_API_TOKEN", "");
  qel::test::ScopedEnv bad("VUN_SESSION_ID", "\xff\xfe");
  EXPECT_EQ(token_source(std::nullopt, std::nullopt), CallerProof{});
}

TEST(ApiTokenFile, MintedWrittenOwnerOnlyAndReadTrimmed) {
  TempHome home;
  home.perch("a");
  auto dir = perch::endpoint_dir("a");
  EXPECT_FALSE(read_api_token(dir));

  std::string tok = mint_api_token();
  ASSERT_EQ(tok.size(), 64u);
  EXPECT_EQ(tok.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(tok, mint_api_token());

  ASSERT_TRUE(write_api_token(dir, tok));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "api.token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_api_token(dir), tok);

  home.write("vunery/a/api.token", " " + tok + "\n");
  EXPECT_EQ(read_api_token(dir), tok);
  home.write("vunery/a/api.token", " \n\t");
  EXPECT_FALSE(read_api_token(dir));
}

TEST(AuthenticateCaller, TokenOrRecordedSessionAccepts) {
  TempHome home;
  home.perch("a", ",\"session_id\":\"S1\",\"pid\":" + std::to_string(::getpid()));
  auto dir = perch::endpoint_dir("a");
  std::string tok = mint_api_token();
  ASSERT_TRUE(write_api_token(dir, tok + "\n"));

  struct Case {
    std::optional<std::string> token, sid;
    AuthOutcome want;
  };
  const Case cases[] = {
      {tok, "wrong", AuthOutcome::Accepted},          // the token alone is enough
      {"wrong", "S1", AuthOutcome::Accepted},         // a wrong token falls through to the session id
      {tok.substr(0, 63), std::nullopt, AuthOutcome::Refused},  // a prefix is no match
      {std::nullopt, std::nullopt, AuthOutcome::Refused},
      {std::nullopt, "S2", AuthOutcome::Refused},     // the owner (this process) is alive
  };
  for (const auto& c : cases) EXPECT_EQ(authenticate_caller("a", CallerProof{c.token, c.sid}), c.want);
  EXPECT_EQ(session_of("a"), "S1");
  EXPECT_EQ(authenticate_caller("nobody", CallerProof{tok, "S1"}), AuthOutcome::NoEndpoint);
}

TEST(AuthenticateCaller, EmptyRecordedSessionHasNoRescue) {
  TempHome home;
  home.perch("a", ",\"pid\":\"text\"");
  EXPECT_EQ(authenticate_caller("a", CallerProof{std::nullopt, "S9"}), AuthOutcome::Refused);
  EXPECT_EQ(session_of("a"), "");
}

TEST(AuthenticateCaller, DeadOwnerIsRepinnedUnlessAnotherPerchHoldsTheSession) {
  TempHome home;
  home.perch("a", ",\"session_id\":\"OLD\",\"pid\":\"text\"");
  home.perch("b", ",\"session_id\":\"TAKEN\",\"pid\":" + std::to_string(dead_pid()));
  home.perch("w", ",\"session_id\":\"NESTED\"", "b");

  for (const char* held : {"TAKEN", "NESTED"}) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(authenticate_caller("a", CallerProof{std::nullopt, held}), AuthOutcome::Refused);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  EXPECT_EQ(session_of("a"), "OLD");

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(authenticate_caller("a", CallerProof{std::nullopt, "NEW"}), AuthOutcome::Accepted);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "SESSION_REPIN:a: dead owner (pid ?) — re-pinned session OLD -> NEW (dead-owner rescue)\n");
  EXPECT_EQ(session_of("a"), "NEW");
  // From now on the new session matches outright and the old one is a stranger.
  EXPECT_EQ(authenticate_caller("a", CallerProof{std::nullopt, "NEW"}), AuthOutcome::Accepted);

  // A numeric dead pid is named in the line.
  std::uint32_t gone = dead_pid();
  home.perch("c", ",\"session_id\":\"C1\",\"pid\":" + std::to_string(gone));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(authenticate_caller("c", CallerProof{std::nullopt, "C2"}), AuthOutcome::Accepted);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "SESSION_REPIN:c: dead owner (pid " + std::to_string(gone) +
                                                          ") — re-pinned session C1 -> C2 (dead-owner rescue)\n");
}

TEST(AuthenticateParent, WorkerSessionOrParentsCurrentSession) {
  TempHome home;
  home.perch("p", ",\"session_id\":\"PARENT\"");
  home.perch("p-w1", ",\"session_id\":\"REG\"", "p");
  auto w = [](std::optional<std::string> sid) {
    return authenticate_parent("p-w1", CallerProof{"anytoken", std::move(sid)});
  };
  // authenticate_parent finds a worker by its own name under the parent's nested dir.
  ASSERT_TRUE(std::filesystem::exists(perch::endpoint_dir("p-w1") / "info.json"));
  EXPECT_EQ(w("REG"), AuthOutcome::Accepted);
  EXPECT_EQ(w("PARENT"), AuthOutcome::Accepted);
  EXPECT_EQ(w("OTHER"), AuthOutcome::Refused);
  EXPECT_EQ(w(std::nullopt), AuthOutcome::Refused);
  // A top-level endpoint has no parent record two levels up.
  EXPECT_EQ(authenticate_parent("p", CallerProof{std::nullopt, "PARENT"}), AuthOutcome::Accepted);
  EXPECT_EQ(authenticate_parent("p", CallerProof{std::nullopt, "REG"}), AuthOutcome::Refused);
  EXPECT_EQ(authenticate_parent("none", CallerProof{std::nullopt, "REG"}), AuthOutcome::NoEndpoint);
}

TEST(GuardedEntries, VerdictsAndTheBodyRunsOnlyWhenAccepted) {
  TempHome home;
  qel::test::ScopedEnv t("QEL_API_TOKEN", nullptr);
  qel::test::ScopedEnv s("VUN_SESSION_ID", nullptr);
  home.perch("a", ",\"session_id\":\"S1\",\"pid\":" + std::to_string(::getpid()));
  home.perch("a-w1", ",\"session_id\":\"REG\"", "a");
  int ran = 0;
  auto body = [&] { ++ran; return 7; };

  struct Case {
    bool parent;
    std::string id;
    AuthFlags flags;
    int code;
    std::string line;
  };
  const Case cases[] = {
      {false, "a", {std::nullopt, "S1"}, 7, ""},
      {false, "a", {std::nullopt, "S2"}, 1, "AUTH_REFUSED:a (need --token or matching --session-id)\n"},
      {false, "zz", {std::nullopt, "S1"}, 1, "NO_ENDPOINT:zz has no perch to authenticate against\n"},
      {true, "a-w1", {std::nullopt, "S1"}, 7, ""},
      {true, "a-w1", {std::nullopt, "X"}, 1,
       "AUTH_REFUSED:a-w1 (need a matching --session-id: the parent's current or the worker's registration sid)\n"},
      {true, "zz", {std::nullopt, "X"}, 1, "NO_ENDPOINT:zz has no perch to authenticate against\n"},
  };
  int want_ran = 0;
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    int code = c.parent ? run_parent_authenticated(c.id, c.flags, body) : run_authenticated(c.id, c.flags, body);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line) << c.id;
    EXPECT_EQ(code, c.code) << c.id;
    if (c.code == 7) ++want_ran;
    EXPECT_EQ(ran, want_ran);
  }
}

TEST(AuthenticateCaller, APsychesCustodySessionIsNeverRepinned) {
  TempHome home;
  home.perch("a", ",\"session_id\":\"OLD\",\"pid\":\"text\"");
  home.perch("p");
  home.write("vunery/p/nested/p-psy/psyche-custody.json", "{\"session_id\":\" CUST \"}");
  EXPECT_EQ(find_psyche_by_session(perch::vunery_dir(), "CUST"), "p-psy");
  EXPECT_EQ(find_psyche_by_session(perch::vunery_dir(), "OTHER"), std::nullopt);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(authenticate_caller("a", CallerProof{std::nullopt, "CUST"}), AuthOutcome::Refused);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "PSYCHE_CUSTODY_SQUAT:a dead-owner re-pin refused — the presented session id is psyche p-psy's own "
            "custody sid\n");
  EXPECT_EQ(session_of("a"), "OLD");
}
