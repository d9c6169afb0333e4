// A --cwd that names no directory is refused before anything changes, naming the
// directory, by create and by start; a relative one means where the user stands.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/adapter/adapter_home.hpp"

namespace {

namespace fs = std::filesystem;

}  // namespace

TEST(EndpointCwd, ANonDirectoryIsRefusedByName) {
  qel::e2e::AdapterHome h("qel-cwd");
  ASSERT_TRUE(h.t.made());
  // With no harness adapter registered, create also exits with 2 but says NO_HARNESS_ADAPTER, so
  // the cases below would fail on their text.
  ASSERT_EQ(h.qel({"adapter", "add", (fs::path(QEL_TEST_FIXTURES) / "standin").string()}).code, 0);
  // A regular file covers the path that exists yet is no directory, beside the one that does not
  // exist at all.
  std::ofstream(h.work() / "a-file") << "x";

  struct Case {
    std::vector<std::string> args;
    // The whole of stderr, compared exactly; it repeats the path as typed, so "a-file" stays
    // relative.
    std::string err;
  };
  const Case cases[] = {
      {{"endpoint", "create", "alpha", "--cwd", "/nonexistent/dir"},
       "INVALID_CWD:alpha: /nonexistent/dir is not a directory (nothing was created)\n"},
      {{"endpoint", "create", "alpha", "--cwd", "a-file"},
       "INVALID_CWD:alpha: a-file is not a directory (nothing was created)\n"},
  };
  for (const auto& c : cases) {
    auto r = h.qel(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, c.err);
    // Both cases reuse the id alpha, and so does the create that must succeed below.
    EXPECT_FALSE(fs::exists(h.t.home / "vunery" / "alpha"));
  }

  fs::create_directories(h.work() / "proj");
  auto created = h.qel({"endpoint", "create", "alpha", "--cwd", "proj"});
  ASSERT_EQ(created.code, 0) << created.err;
  // Holds "proj" as an absolute path under work(), and is kept to compare after the refused start.
  const auto info = qel::e2e::slurp(h.t.home / "vunery" / "alpha" / "info.json");
  EXPECT_NE(info.find("\"cwd\":\"" + (h.work() / "proj").string() + "\""), std::string::npos) << info;

  auto started = h.qel({"endpoint", "start", "alpha", "--cwd", "/nonexistent/dir"});
  EXPECT_EQ(started.code, 2);
  EXPECT_EQ(started.err, "INVALID_CWD:alpha: /nonexistent/dir is not a directory (nothing was started)\n");
  // Equal text shows that the refused start left the recorded cwd alone.
  EXPECT_EQ(qel::e2e::slurp(h.t.home / "vunery" / "alpha" / "info.json"), info);
}
