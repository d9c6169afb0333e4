// The answers of the node's HTTP front: text and redirect responses built in memory,
// file responses with one byte range (whole, or read piece by piece as a client takes
// them), the reader of a request's Range header, and the escaping of text placed into
// HTML pages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/fd.hpp"

namespace qel::client::webserve {

// The whole body is served (200).
struct NoRange {
  bool operator==(const NoRange&) const = default;
};
// One part, end inclusive, start <= end < body length (206).
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const ByteRange&) const = default;
};
// Nothing of the body can be given (416).
struct Unsatisfiable {
  bool operator==(const Unsatisfiable&) const = default;
};
using RangeAnswer = std::variant<NoRange, ByteRange, Unsatisfiable>;

// A single "bytes=" range (the unit in any case, empty list elements ignored); a header
// that cannot be used falls back to the whole body.
RangeAnswer parse_range(std::uint64_t body_len, std::optional<std::string_view> header);

// The five characters " & ' < > as entities; everything else unchanged.
std::string escape_html(std::string_view text);

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

using Headers = std::vector<std::pair<std::string, std::string>>;

// Header names in lower case.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  bool operator==(const Response&) const = default;
};

struct FileOutcome {
  std::filesystem::path path;
  std::string content_type;
};
struct ProxyOutcome {
  std::string label;  // as it stood in the request path
  std::string node;   // the other node's key in hex
};
// Ready, a file to send, or another node's path.
using RouteOutcome = std::variant<Response, FileOutcome, ProxyOutcome>;

struct FilePlan {
  int status = 200;
  std::string content_type;
  std::uint64_t body_len = 0;
  std::uint64_t offset = 0;
  std::optional<std::string> content_range;
};

// content-type and content-length (of `body` also when head_only empties it).
Response static_response(int status, std::string_view content_type, std::string body, bool head_only);
// A one-line text answer.
inline Response text_answer(int status, std::string body, bool head_only) {
  return static_response(status, kTextPlain, std::move(body), head_only);
}
// 302 to `target`, "?" and the query appended when there is one (an empty one too).
Response redirect(std::string_view target, const std::optional<std::string>& query);

FilePlan file_plan(std::uint64_t file_len, std::string_view content_type, std::optional<std::string_view> range);
Headers file_headers(const FilePlan& plan);

// The selected bytes of an open file, read in order a piece at a time, so what is held
// is one piece whatever the file's size.
class FileBody {
 public:
  static constexpr std::size_t kPiece = std::size_t(64) << 10;
  FileBody(platform::Fd fd, std::uint64_t offset, std::uint64_t length)
      : fd_(std::move(fd)), offset_(offset), left_(length) {}
  // The next piece (at most kPiece bytes) into `piece`, reusing its storage: 1 with it,
  // 0 when the planned bytes are all given, -1 when the file fails or ends before them.
  int next(std::string& piece);
  std::uint64_t left() const { return left_; }

 private:
  platform::Fd fd_;
  std::uint64_t offset_;
  std::uint64_t left_;
};

// A file outcome's answer: the response, and the body still to read when it has one
// (then `response.body` is empty and its content-length is the body's).
struct FileReply {
  Response response;
  std::unique_ptr<FileBody> body;
};
FileReply open_file_reply(const FileOutcome& f, bool head_only, std::optional<std::string_view> range);

// The final response of an outcome, a file's bytes read whole; a proxy outcome cannot
// be reached from here.
Response respond(const RouteOutcome& outcome, bool head_only, std::optional<std::string_view> range);

// The value of the first header named `name` (ASCII case ignored).
std::optional<std::string> header_value(const Headers& headers, std::string_view name);

// What the preconditions of a GET or HEAD request (RFC 9110 section 13.1) make of the
// answer it would get without them, of status `status`. This front gives no entity
// tag and no date of change for what it serves, so no entity tag listed matches: an
// If-Match that names tags fails (412), one of "*" holds; an If-None-Match of "*"
// fails (304), one that names tags holds. Answers other than 2xx and 416 (a target
// served, its Range read afterwards) are left as they are.
enum class Precondition : std::uint8_t { None, Failed, NotModified };
Precondition precondition(const Headers& request_headers, int status);

}  // namespace qel::client::webserve
