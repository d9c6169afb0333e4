// A directory held open: which entries count as subdirectories, and what a relative
// read refuses to read.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/open_dir.hpp"
#include "support/temp_home.hpp"

namespace qel::platform::fs {
namespace {

namespace sfs = std::filesystem;
using qel::test::TempDir;

TEST(OpenDir, SubdirectoriesAndRelativeReads) {
  TempDir t;
  t.write("b/info.json", "{\"id\":\"b\"}");
  t.write("a/info.json", "{}");
  t.write("c/info.json/inner", "");  // a directory in the file's place
  t.write("d/keep", "");
  t.write("plain", "not a directory");
  sfs::create_directory_symlink(t.path() / "b", t.path() / "b-link");
  sfs::create_symlink(t.path() / "b/info.json", t.path() / "d/info.json");  // a link to a regular file
  ASSERT_EQ(::mkfifo((t.path() / "e").c_str(), 0600), 0);
  sfs::create_directory(t.path() / "f");
  ASSERT_EQ(::mkfifo((t.path() / "f/info.json").c_str(), 0600), 0);
  const std::string big(std::size_t{64} << 10, 'x');
  t.write("g/info.json", big);

  auto dir = OpenDir::open(t.path());
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->path(), t.path());
  // Links, plain files and FIFOs are left out; the order is byte-wise.
  const std::vector<std::string> want = {"a", "b", "c", "d", "f", "g"};
  EXPECT_EQ(dir->subdirs(), want);
  EXPECT_EQ(dir->subdirs(), want);  // a second listing starts over

  auto all = [](std::string_view) { return true; };
  struct Row {
    const char* rel;
    std::optional<std::string> text;  // none: NotFound
  };
  const std::vector<Row> rows = {
      {"b/info.json", "{\"id\":\"b\"}"},
      {"d/info.json", "{\"id\":\"b\"}"},  // a link is followed to its regular file
      {"a/missing", std::nullopt},
      {"c/info.json", std::nullopt},  // a directory is not read
      {"f/info.json", std::nullopt},  // nor a FIFO, and opening it does not wait for a writer
      {"g/info.json", big},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rel);
    auto got = dir->read_state_file_if(r.rel, all);
    if (r.text) {
      ASSERT_TRUE(got && *got);
      EXPECT_EQ(**got, *r.text);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, IoKind::NotFound);
    }
  }
  // Bytes that are not wanted are read and dropped.
  std::string seen;
  auto none = dir->read_state_file_if("b/info.json", [&](std::string_view t) {
    seen = t;
    return false;
  });
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(seen, "{\"id\":\"b\"}");
  auto cut = dir->read_state_file_if("g/info.json", all, 1024);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(is_too_large(cut.error()));
  EXPECT_NE(cut.error().text.find((t.path() / "g/info.json").string()), std::string::npos);
  // A file that cannot be opened is not taken for absent.
  t.write("h/info.json", "{}");
  ::chmod((t.path() / "h/info.json").c_str(), 0);
  if (::geteuid() != 0) {
    auto denied = dir->read_state_file_if("h/info.json", all);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().kind, IoKind::PermissionDenied);
  }

  auto sub = dir->sub("b-link");  // a link to a directory is followed here, as opendir does
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->path(), t.path() / "b-link");
  auto inner = sub->read_state_file_if("info.json", all);
  ASSERT_TRUE(inner && *inner);
  EXPECT_EQ(**inner, "{\"id\":\"b\"}");
  EXPECT_FALSE(dir->sub("plain"));
  EXPECT_FALSE(dir->sub("nowhere"));
  EXPECT_FALSE(OpenDir::open(t.path() / "nowhere"));
}

}  // namespace
}  // namespace qel::platform::fs
