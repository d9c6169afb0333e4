// The files an executable carries, kept as ordinary files beside it (or in the fallback
// directory) and opened from there, with the build's HTTP module as the bytes.
#include "platform/carried_files.hpp"

#include <gtest/gtest.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "support/temp_home.hpp"

namespace qel::platform::carried {
namespace {

namespace fs = std::filesystem;

const fs::path kBuilt = fs::path(QEL_BINARY).parent_path() / "modules";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::string& module_bytes() {
  static const std::string b = slurp(kBuilt / "libqel_http.so");
  return b;
}

std::span<const unsigned char> as_bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// The fallback directory the current test hands over.
fs::path g_fallback;
fs::path fallback() { return g_fallback; }

class CarriedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.made());
    ASSERT_FALSE(module_bytes().empty()) << "no module built in " << kBuilt;
    beside_ = dir_.path() / "bin";
    g_fallback = dir_.path() / "home" / "modules";
    fs::create_directories(beside_);
    files_ = {File{"libqel_http.so", "d1", as_bytes(module_bytes())},
              File{kGroupWatch, "d1", as_bytes(watch_)}};
    carry(files_, fallback);
  }
  void TearDown() override { carry({}, nullptr); }

  test::TempDir dir_{"qel-carried"};
  fs::path beside_;
  std::string watch_ = "#!/bin/sh\nexit 0\n";
  std::vector<File> files_;
};

// Written once into qel-modules/<digest>/ beside the executable, executable and whole,
// then found there; a file cut short is written again; and it opens as the module.
TEST_F(CarriedFiles, WrittenBesideOnceThenFoundAndOpened) {
  const fs::path want = beside_ / "qel-modules" / "d1" / "libqel_http.so";
  auto first = locate("libqel_http.so", beside_);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, want);
  EXPECT_EQ(slurp(want), module_bytes());
  struct stat st {};
  ASSERT_EQ(::stat(want.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  const auto written = fs::last_write_time(want);
  auto again = locate("libqel_http.so", beside_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, want);
  EXPECT_EQ(fs::last_write_time(want), written) << "found, not written again";

  fs::resize_file(want, 100);
  ASSERT_TRUE(locate("libqel_http.so", beside_));
  EXPECT_EQ(slurp(want), module_bytes());

  void* h = ::dlopen(want.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << ::dlerror();
  EXPECT_NE(::dlsym(h, "qel_http_module"), nullptr);
  EXPECT_FALSE(fs::exists(g_fallback));
}

// Where qel-modules/ beside the executable cannot be made, the fallback directory
// takes the file; where neither can, the error names both places.
TEST_F(CarriedFiles, FallbackThenAnErrorNamingBothPlaces) {
  std::ofstream(beside_ / "qel-modules") << "a file in the way\n";
  auto got = locate("libqel_http.so", beside_);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, g_fallback / "d1" / "libqel_http.so");
  EXPECT_EQ(slurp(*got), module_bytes());

  fs::remove_all(g_fallback);
  std::ofstream(g_fallback) << "a file in the way\n";
  auto none = locate("libqel_http.so", beside_);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("create " + (beside_ / "qel-modules" / "d1").string() + ": "), std::string::npos)
      << none.error();
  EXPECT_NE(none.error().find("; create " + (g_fallback / "d1").string() + ": "), std::string::npos) << none.error();
}

// An executable that carries nothing finds modules/<name> beside itself, or says which
// path is missing.
TEST_F(CarriedFiles, UncarriedNameLooksInModulesBeside) {
  carry({}, nullptr);
  auto built = locate("libqel_http.so", kBuilt.parent_path());
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(*built, kBuilt / "libqel_http.so");
  auto missing = locate("libqel_none.so", beside_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (beside_ / "modules" / "libqel_none.so").string() + ": No such file or directory");
}

// place() writes every file and points qel-group-watch at this executable's watcher:
// over a link to another binary's, over another program, but not over the same bytes.
TEST_F(CarriedFiles, PlacePointsTheGroupWatcherAtItsOwn) {
  const fs::path link = beside_ / "qel-group-watch";
  const fs::path own = fs::path("qel-modules") / "d1" / "qel-group-watch";
  struct Case {
    const char* name;
    std::function<void()> lay;
    bool linked;
  };
  const std::vector<Case> cases = {
      {"nothing there", [] {}, true},
      {"another binary's watcher", [&] { fs::create_symlink("qel-modules/d0/qel-group-watch", link); }, true},
      {"another program", [&] { std::ofstream(link) << "#!/bin/sh\nexit 1\n"; }, true},
      {"the same bytes", [&] { std::ofstream(link) << watch_; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(beside_);
    fs::create_directories(beside_);
    c.lay();
    auto placed = place(beside_);
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ(slurp(beside_ / "qel-modules" / "d1" / "libqel_http.so"), module_bytes());
    EXPECT_EQ(slurp(beside_ / own), watch_);
    EXPECT_EQ(fs::is_symlink(link), c.linked);
    if (c.linked) {
      EXPECT_EQ(fs::read_symlink(link), own);
    }
    EXPECT_EQ(slurp(link), watch_);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(beside_)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left.size(), 2u) << "no temporary left behind";
  }
}

}  // namespace
}  // namespace qel::platform::carried
