// Arguments bound to record fields: what each field type reads from the words, the
// long help the command builder derives, and the guard when a definition and its
// binding disagree.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/args/argparse.hpp"
#include "platform/result.hpp"

namespace qel::cli::argparse {
namespace {

struct Put {
  std::string name;
  std::optional<std::string> tag;
  bool loud = false;
  std::vector<std::filesystem::path> files;
  std::uint16_t port = 0;
  std::optional<std::uint32_t> limit;
  std::optional<std::filesystem::path> into;
  std::vector<std::string> words;
  bool operator==(const Put&) const = default;
};

const Form<Put>& put_form() {
  static const auto f =
      form<Put>(cmd("put").about("Put"), {
                                             Arg::pos("name", 1, &Put::name).required(),
                                             Arg::opt("tag", &Put::tag),
                                             Arg::flag("loud", &Put::loud),
                                             Arg::opt("files", &Put::files).multi().parser(path_parser),
                                             Arg::opt("port", &Put::port).parser(u16_parser).default_value("80"),
                                             Arg::opt("limit", &Put::limit).parser(u32_parser),
                                             Arg::opt("into", &Put::into).parser(path_parser),
                                             Arg::opt("word", &Put::words).multi().delimiter(','),
                                             // Declared for the parser only: accepted, read by nobody.
                                             Arg::flag("quiet"),
                                         });
  return f;
}

CmdDef tree_of(CmdDef sub) {
  CmdDef root;
  root.name = "t";
  root.sub_mode = SubMode::Optional;
  root.subs.push_back(std::move(sub));
  finalize(root);
  return root;
}

qel::Result<Put, ParseError> read_put(const CmdDef& root, const Form<Put>& f, std::vector<std::string> words) {
  auto m = parse(root, words);
  if (!m) return std::unexpected(m.error());
  return f.read(*m->subcommand());
}

struct Case {
  std::vector<std::string> words;
  Put want;
};

TEST(Binding, EachFieldTypeReadsItsValues) {
  const CmdDef root = tree_of(put_form().def);
  const std::vector<Case> cases = {
      {{"put", "a"}, {"a", {}, false, {}, 80, {}, {}, {}}},
      {{"put", "a", "--tag", "x", "--loud", "--files", "p", "--files", "q/r", "--port", "8080", "--limit", "7"},
       {"a", "x", true, {"p", "q/r"}, 8080, 7u, {}, {}}},
      {{"put", "--port=1", "b", "--quiet", "--into", "d", "--word", "u,v", "--word", "w"},
       {"b", {}, false, {}, 1, {}, std::filesystem::path("d"), {"u", "v", "w"}}},
      {{"put", "--limit", "4294967295", "--", "-dash"}, {"-dash", {}, false, {}, 80, 4294967295u, {}, {}}},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& w : c.words) line += " " + w;
    SCOPED_TRACE(line);
    auto got = read_put(root, put_form(), c.words);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

// A binding whose definition lost its `required` reads an absent value as the guard
// error that names the argument by id.
TEST(Binding, AbsentRequiredFieldIsTheGuardError) {
  const auto loose = form<Put>(cmd("put"), {Arg::pos("name", 1, &Put::name)});
  const CmdDef root = tree_of(loose.def);
  auto got = read_put(root, loose, {"put"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::MissingRequiredArgument);
  EXPECT_NE(got.error().message.find("name"), std::string::npos) << got.error().message;
}

TEST(Binding, LongHelpIsTheShortOneClosedThenEachParagraph) {
  struct HelpCase {
    std::vector<std::string> more;
    std::string want_long;
  };
  const std::vector<HelpCase> cases = {
      {{}, ""},
      {{"Then this."}, "Do it.\n\nThen this."},
      {{"A.", "B `c`."}, "Do it.\n\nA.\n\nB `c`."},
  };
  for (const auto& c : cases) {
    Cmd b = cmd("x").about("Do it");
    for (const auto& p : c.more) std::move(b).more(p);
    CmdDef d = std::move(b);
    EXPECT_EQ(d.help, "Do it");
    EXPECT_EQ(d.long_help, c.want_long);
  }
}

}  // namespace
}  // namespace qel::cli::argparse
