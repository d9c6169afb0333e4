// Transfer progress files under a temporary state home.
#include <gtest/gtest.h>

#include <filesystem>

#include "store/perch/transfer.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace qel::store;
namespace fs = std::filesystem;

TEST(TransferProgressFile, NamesOneUnderscorePerCharacter) {
  const fs::path d = "/t";
  struct Case {
    std::string id;
    bool recv;
    std::string name;
  };
  // ASCII letters, digits, "-" and "_" stay; any other character, or a stray byte that is not
  // UTF-8, becomes one "_". In "shx-9/../x y" the four characters of "/../" give four underscores,
  // so no separator is left to leave the directory.
  const Case cases[] = {
      {"ab.c/9", true, "ab_c_9.recv.json"},
      {"ab_c_9", true, "ab_c_9.recv.json"},  // "." and "_" name the same file
      {"x\u3042y", false, "x_y.send.json"},  // one Hiragana letter, three bytes, one "_"
      {"shx-9/../x y", true, "shx-9____x_y.recv.json"},
      {"a\xff" "b", true, "a_b.recv.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(transfer::file_path(d, c.id, c.recv), d / c.name) << c.id;
}

TEST(TransferProgressFile, CreatesTheDirectoryAndKeepsTheLastRecord) {
  qel::test::TempHome home("qel-xfer");
  const fs::path dir = transfer::dir();
  EXPECT_EQ(dir, home.path() / "transfers");
  ASSERT_FALSE(fs::exists(dir));
  // The quotes in the path must come out escaped in the JSON below.
  TransferProgress p{"shx-1", "files/a \"b\"", 0, 9, "active"};
  ASSERT_TRUE(transfer::write_progress(dir, true, p));
  p.bytes_done = 9;
  p.state = "done";
  ASSERT_TRUE(transfer::write_progress(dir, true, p));
  EXPECT_EQ(qel::test::slurp(dir / "shx-1.recv.json"),
            R"({"xfer_id":"shx-1","path":"files/a \"b\"","bytes_done":9,"bytes_total":9,"state":"done"})");
  // Counts regular files to show that the second write replaced the first record and left no
  // helper file beside it.
  std::size_t files = 0;
  for (auto& e : fs::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

}  // namespace
