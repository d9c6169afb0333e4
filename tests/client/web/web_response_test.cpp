/*
 * Checks how the web front answers a request for a file: which bytes a Range header selects, what
 * the If-Match headers lead to, how text is escaped for HTML, and how a file becomes a reply.
 * Files can be sent in pieces through a FileBody or read whole by respond, and the tests hold both
 * ways to the same status, headers and bytes. The file tests use real files in a temporary
 * directory, among them a FIFO and a file cut short while it is being read.
 */
#include "client/web/web_response.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_home.hpp"

namespace qel::client::webserve {
namespace {

// NoRange stands for serving the whole body, so a header that cannot be understood is ignored and
// not refused. Unsatisfiable is kept for a well-formed start or suffix that selects no byte of the
// body.
TEST(RangeHeader, OneRangeOrTheWholeBodyOrARefusal) {
  struct Case {
    std::optional<std::string> header;
    std::uint64_t len;
    // Both ends of a ByteRange are included: {0, 9} is all of a 10-byte body.
    RangeAnswer want;
  };
  // A suffix counts from the end: "-3" of 10 bytes gives 7 to 9, and "-20" is clamped to the whole
  // body. An end past the body is clamped too, so "3-99" gives 3 to 9. 18446744073709551616 is
  // 2^64 and does not fit the 64-bit number, which makes the header unreadable; one less fits and
  // is clamped. A start at or past the length settles the answer before the end is read, so "10-x"
  // is Unsatisfiable while "3-x" is NoRange.
  const std::vector<Case> cases = {
      {std::nullopt, 10, NoRange{}},
      {"bytes=0-", 0, Unsatisfiable{}},
      {"bytes=0-0", 0, Unsatisfiable{}},
      {"bytes=0-", 10, ByteRange{0, 9}},
      {"bytes=5-2", 10, NoRange{}},
      {"bytes=-0", 10, Unsatisfiable{}},
      {"bytes=-5", 0, Unsatisfiable{}},
      {"bytes=-", 10, NoRange{}},
      {"bytes=0-1,4-5", 10, NoRange{}},
      {"bytes=0-1,,4-5", 10, NoRange{}},
      // The unit in any case; empty elements of the list skipped (RFC 9110).
      {"Bytes=0-1", 10, ByteRange{0, 1}},
      {"BYTES=0-9", 10, ByteRange{0, 9}},
      {"bytes=0-9,", 10, ByteRange{0, 9}},
      {"bytes=, 2-3 , ,", 10, ByteRange{2, 3}},
      {"bytes=,", 10, NoRange{}},
      {"bytes=", 10, NoRange{}},
      {"BYTES=10-,", 10, Unsatisfiable{}},
      {"bytes", 10, NoRange{}},
      {"byte=0-1", 10, NoRange{}},
      {"items=0-1", 10, NoRange{}},
      {"none", 10, NoRange{}},
      {"bytes=12", 10, NoRange{}},
      {" \t bytes= 2 - 4 \n", 10, ByteRange{2, 4}},
      // Unicode white space (a no-break space) is trimmed too.
      {"\u00a0bytes=2-4\u00a0", 10, ByteRange{2, 4}},
      {"bytes=-20", 10, ByteRange{0, 9}},
      {"bytes=-3", 10, ByteRange{7, 9}},
      {"bytes=+3-5", 10, ByteRange{3, 5}},
      {"bytes=3-+5", 10, ByteRange{3, 5}},
      {"bytes=+-5", 10, NoRange{}},
      {"bytes=3-99", 10, ByteRange{3, 9}},
      {"bytes=9-9", 10, ByteRange{9, 9}},
      {"bytes=10-", 10, Unsatisfiable{}},
      {"bytes=10-x", 10, Unsatisfiable{}},  // the start alone settles it
      {"bytes=3-x", 10, NoRange{}},
      {"bytes=a-5", 10, NoRange{}},
      {"bytes=18446744073709551616-", 10, NoRange{}},
      {"bytes=0-18446744073709551616", 10, NoRange{}},
      {"bytes=0-18446744073709551615", 10, ByteRange{0, 9}},
      {"bytes=-18446744073709551615", 10, ByteRange{0, 9}},
  };
  for (const auto& c : cases) {
    // The view points into the case's own string, which outlives the call; an absent header is
    // passed on as nullopt and not as an empty text.
    auto got = parse_range(c.len, c.header ? std::optional<std::string_view>(*c.header) : std::nullopt);
    EXPECT_EQ(got, c.want) << (c.header ? *c.header : "(none)") << " on " << c.len << " bytes";
  }
}

// The front gives no entity tag: only "*" matches, and only where the target is served.
TEST(Preconditions, NoTagMatchesAndStarMatchesWhatIsServed) {
  struct Case {
    Headers headers;
    // The status the request would get without conditions. 200, 206 and 416 count as served here;
    // with 302, 404 or 500 the conditions are not applied.
    int status;
    Precondition want;
  };
  // A comma inside quotes does not split a tag, and a list of empty elements counts as no
  // condition. Two If-Match fields are judged together, and "*" beside a tag no longer works as
  // the star, so that case fails.
  const std::vector<Case> cases = {
      {{}, 200, Precondition::None},
      {{{"If-Match", "\"nope\""}}, 200, Precondition::Failed},
      {{{"if-match", "W/\"a\", \"b\""}}, 206, Precondition::Failed},
      {{{"If-Match", "\"a,b\""}}, 200, Precondition::Failed},
      {{{"If-Match", "*"}}, 200, Precondition::None},
      {{{"If-Match", " * "}}, 416, Precondition::None},
      {{{"If-Match", ", ,"}}, 200, Precondition::None},
      {{{"If-Match", "*"}, {"If-Match", "\"a\""}}, 200, Precondition::Failed},
      {{{"If-Match", "\"nope\""}}, 416, Precondition::Failed},
      {{{"If-Match", "\"nope\""}}, 404, Precondition::None},
      {{{"If-Match", "\"nope\""}}, 302, Precondition::None},
      {{{"If-None-Match", "*"}}, 200, Precondition::NotModified},
      {{{"IF-NONE-MATCH", "*"}}, 416, Precondition::NotModified},
      {{{"If-None-Match", "*"}}, 500, Precondition::None},
      {{{"If-None-Match", "\"nope\""}}, 200, Precondition::None},
      {{{"If-None-Match", "W/\"nope\", \"x\""}}, 206, Precondition::None},
      // If-Match is read first.
      {{{"If-None-Match", "*"}, {"If-Match", "\"a\""}}, 200, Precondition::Failed},
      {{{"If-None-Match", "*"}, {"If-Match", "*"}}, 200, Precondition::NotModified},
  };
  for (const auto& c : cases) {
    std::string what;
    for (const auto& [k, v] : c.headers) what += k + ": " + v + "; ";
    EXPECT_EQ(precondition(c.headers, c.status), c.want) << what << c.status;
  }
}

// The & of an entity just written must not be escaped again: a quote becomes &quot; and not
// &amp;quot;.
TEST(HtmlEscape, ReplacesTheFiveCharactersOnceAndNothingElse) {
  EXPECT_EQ(escape_html(""), "");
  EXPECT_EQ(escape_html("a\"b&c'd<e>f"), "a&quot;b&amp;c&#39;d&lt;e&gt;f");
  // An entity already in the text is escaped again, not recognised.
  EXPECT_EQ(escape_html("&amp;"), "&amp;amp;");
  // Characters outside ASCII pass through byte for byte; only the angle brackets around them
  // change.
  EXPECT_EQ(escape_html("caf\u00e9 \u2014 <\U0001F600>"), "caf\u00e9 \u2014 &lt;\U0001F600&gt;");
}

// What a file reply's body gives, piece by piece; "<failed>" appended when it fails.
std::string drained(FileBody& body, std::size_t* most_piece = nullptr) {
  std::string all;
  std::string piece;
  // next gives a positive number with a piece, 0 at the end and a negative number on failure, so
  // the end and a failure have to be told apart.
  for (int got; (got = body.next(piece)) != 0;) {
    if (got < 0) return all + "<failed>";
    // The maximum is only ever raised, so the caller has to start it at 0.
    if (most_piece) *most_piece = std::max(*most_piece, piece.size());
    all += piece;
  }
  return all;
}

// The streamed reply of a file is the whole-read one: same status and headers, and its
// pieces make the same body, each piece at most one buffer whatever the file's size.
TEST(FileReply, StreamedPiecesMakeTheWholeReadBodyWithItsHeaders) {
  test::TempDir dir("qel-file-reply");
  // Three full pieces and 123 bytes more make the body take several reads and end on a partial
  // one.
  std::string bytes(3 * FileBody::kPiece + 123, '\0');
  // Without the i / 7 term the bytes would repeat every 256, and a piece read from the wrong
  // offset could go unnoticed. With it, byte 0 is 0 and byte 256 is 36.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  const auto path = dir.write("big.bin", bytes);
  const auto empty = dir.write("empty.txt", "");
  const auto len = std::to_string(bytes.size());
  struct Case {
    std::filesystem::path path;
    std::optional<std::string> range;
    bool head;
    int status;
    std::string content_range;  // empty: none
    std::string body;
  };
  const std::vector<Case> cases = {
      {path, std::nullopt, false, 200, "", bytes},
      {path, std::nullopt, true, 200, "", ""},
      {path, "bytes=1000-70000", false, 206, "bytes 1000-70000/" + len, bytes.substr(1000, 69001)},
      {path, "bytes=-10", false, 206, "bytes " + std::to_string(bytes.size() - 10) + "-" +
                                          std::to_string(bytes.size() - 1) + "/" + len, bytes.substr(bytes.size() - 10)},
      {path, "bytes=5-9", true, 206, "bytes 5-9/" + len, ""},
      {path, "bytes=" + len + "-", false, 416, "bytes */" + len, ""},
      {path, "bytes=0-1,4-5", false, 200, "", bytes},
      {empty, std::nullopt, false, 200, "", ""},
  };
  for (const auto& c : cases) {
    const FileOutcome f{c.path, "application/octet-stream"};
    const auto range = c.range ? std::optional<std::string_view>(*c.range) : std::nullopt;
    const std::string what = c.path.filename().string() + " " + c.range.value_or("(no range)") + (c.head ? " HEAD" : "");
    auto reply = open_file_reply(f, c.head, range);
    EXPECT_EQ(reply.response.status, c.status) << what;
    // The response's own body stays empty even for a successful GET, because the bytes come
    // through reply.body.
    EXPECT_EQ(reply.response.body, "") << what;
    EXPECT_EQ(header_value(reply.response.headers, "content-range").value_or(""), c.content_range) << what;
    std::size_t most = 0;
    const std::string streamed = reply.body ? drained(*reply.body, &most) : "";
    EXPECT_EQ(streamed, c.body) << what;
    EXPECT_LE(most, FileBody::kPiece) << what;
    if (c.head || c.status == 416) {
      EXPECT_FALSE(reply.body) << what << ": no bytes are read for it";
    }
    // The whole read answers the same.
    const Response whole = respond(f, c.head, range);
    EXPECT_EQ(whole.status, reply.response.status) << what;
    EXPECT_EQ(whole.headers, reply.response.headers) << what;
    EXPECT_EQ(whole.body, c.body) << what;
  }
}

// A FIFO in a file's place is answered at once, not waited on; a file that shrinks
// after its length was announced fails its body instead of ending it short.
TEST(FileReply, AFifoIsRefusedAtOnceAndAShrunkFileFailsItsBody) {
  test::TempDir dir("qel-file-reply");
  const auto fifo = dir.path() / "pipe.txt";
  // Nobody writes to this FIFO, so an ordinary blocking open for reading would wait forever and
  // the test would hang instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = open_file_reply(FileOutcome{fifo, "text/plain"}, false, std::nullopt);
  EXPECT_EQ(r.response.status, 500);
  EXPECT_TRUE(r.response.body.starts_with("READ_FAIL: ")) << r.response.body;
  EXPECT_FALSE(r.body);
  const auto missing = open_file_reply(FileOutcome{dir.path() / "gone.txt", "text/plain"}, false, std::nullopt);
  EXPECT_EQ(missing.response.status, 404);
  // The text names the file without its directory, so the path on the node is not shown to the
  // client.
  EXPECT_EQ(missing.response.body, "NOT_FOUND: served resource gone.txt\n");

  const auto path = dir.write("shrinks.bin", std::string(2 * FileBody::kPiece, 'x'));
  auto reply = open_file_reply(FileOutcome{path, "application/octet-stream"}, false, std::nullopt);
  ASSERT_TRUE(reply.body);
  std::string piece;
  ASSERT_EQ(reply.body->next(piece), 1);
  // At most one piece has been handed out, so at least 10 bytes are still there to read. The next
  // call must fail even so, since the announced length can no longer be met.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(FileBody::kPiece + 10)), 0);
  EXPECT_EQ(reply.body->next(piece), -1);
}

}  // namespace
}  // namespace qel::client::webserve
