// The answers of the node's HTTP front: text and redirect responses built in memory,
// file responses with one byte range, the reader of a request's Range header, and the
// escaping of text placed into HTML pages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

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

// A single "bytes=" range; a header that cannot be used falls back to the whole body.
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

// The final response of an outcome; a proxy outcome cannot be reached from here.
Response respond(const RouteOutcome& outcome, bool head_only, std::optional<std::string_view> range);

// The value of the first header named `name` (ASCII case ignored).
std::optional<std::string> header_value(const Headers& headers, std::string_view name);

}  // namespace qel::client::webserve
