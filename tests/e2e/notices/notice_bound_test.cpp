// `qel subnet notify` at the edge of the longest body a notice takes: one at the bound is
// issued and kept byte for byte, one a byte past it is refused in words that give the
// bound, exits non-zero and leaves nothing stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/notif/notif_post.hpp"
#include "e2e/e2e_home.hpp"
#include "store/db/notif_store.hpp"
#include "support/env.hpp"

namespace {
namespace notice_bound_test {

using namespace std::chrono_literals;

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

TEST(NoticeBound, ABodyAtTheBoundIsIssuedAndOnePastItIsRefusedWithNothingKept) {
  qel::e2e::TempHome t{"qel-ntb"};
  ASSERT_TRUE(t.made());
  qel::test::EnvGuard env;
  env.set("QEL_HOME", t.home.string());
  qel::e2e::write_subnet(t.home);
  auto notify = [&](const std::string& body) {
    return qel::e2e::run_child(qel::e2e::qel_options({"subnet", "notify", "--target", "lab", "--from", "ant"}, t.env(),
                                                     qel::e2e::session_vars()),
                               {body, true, true}, 120s);
  };
  auto stored = [&] {
    std::vector<std::string> bodies;
    auto db = qel::store::notif_store::open_db_at(t.home / "identity" / "notifs.db");
    if (!db) return bodies;
    if (auto rows = qel::store::notif_store::list_all(*db, "lab"))
      for (const auto& r : *rows) bodies.push_back(r.body);
    std::sort(bodies.begin(), bodies.end());
    return bodies;
  };
  const std::size_t bound = qel::client::notif::kNoticeBodyMax;
  ASSERT_EQ(bound, 1048576u);
  // Control bytes grow most on the way (each is written as a six-byte escape).
  struct Case {
    std::string what;
    std::string body;
  } within[] = {{"text at the bound", "a" + std::string(bound - 2, 'z') + "a"},
                {"control bytes at the bound", "a" + std::string(bound - 2, '\x01') + "a"}};
  for (const auto& c : within) {
    auto r = notify(c.body);
    EXPECT_EQ(r.code, 0) << c.what << "\n" << r.err;
  }
  std::vector<std::string> want = {within[0].body, within[1].body};
  std::sort(want.begin(), want.end());
  const auto kept = stored();
  EXPECT_TRUE(kept == want) << "kept " << kept.size() << " bodies, byte for byte: " << (kept == want);

  for (const std::string& past : {std::string(bound + 1, 'z'), "a" + std::string(bound - 1, '\x01') + "a"}) {
    auto r = notify(past);
    EXPECT_NE(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "TOO_LARGE: notice body is " + std::to_string(bound + 1) + " bytes; the limit is " +
                               std::to_string(bound) + " (nothing was stored)"))
        << r.err;
    EXPECT_FALSE(has(r.out + r.err, "NOTIF_PENDING") || has(r.out + r.err, "NOTIFIED")) << r.out << r.err;
  }
  EXPECT_TRUE(stored() == want) << "nothing of a refused notice is kept";
  t.sweep();
}

}  // namespace notice_bound_test
}  // namespace
