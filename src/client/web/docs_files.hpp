// The file layer of the documentation listener: the sanitizer that turns a request path
// into a safe relative path, the resolver that finds a regular file strictly inside a
// root, the content types by extension and the whole-file answer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "client/web/web_response.hpp"

namespace qel::client::docshost {

using webserve::Response;

// Paths longer than this are refused before anything else looks at them.
inline constexpr std::size_t kMaxRequestPath = 4096;

// The percent-decoded relative path ("index.html" for the root), or none when the path
// is refused: a bad escape, invalid UTF-8, NUL, a backslash, "..", a leading "." or a
// ":" in a component.
std::optional<std::string> sanitize_docs_path(std::string_view request_path);

struct ResolvedFile {
  std::filesystem::path path;  // canonical, inside the canonical root
  std::string content_type;
};
// The file, or the answer that refuses it. Encoded separators ("%2F", "%5C") and
// over-long paths are refused here too: what reaches the file system is one path the
// sanitizer read, never one a second decoding would change.
std::variant<ResolvedFile, Response> resolve_docs_file(const std::filesystem::path& root, std::string_view request_path,
                                                      bool head_only);
// The whole file in memory.
Response serve_docs_file(const std::filesystem::path& root, std::string_view request_path, bool head_only);

std::string content_type_for(const std::filesystem::path& path);

}  // namespace qel::client::docshost
