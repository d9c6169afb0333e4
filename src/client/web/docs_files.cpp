/*
 * Turns a request path into one regular file under a docs root and answers with its bytes.
 * serve_docs_file asks resolve_docs_file for either a file or a ready refusal; the resolver has
 * sanitize_docs_path decode and vet the text, then canonicalizes the result on disk and compares
 * it with the canonical root. The textual checks come first and the disk's view last, since links
 * can only be seen there. Nothing is kept between calls, so a request sees the docs as they are at
 * that moment.
 */
#include "client/web/docs_files.hpp"

#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "proto/text.hpp"

namespace qel::client::docshost {

namespace {

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two hex digits, or "+" and one hex digit.
std::optional<unsigned char> escape_byte(unsigned char a, unsigned char b) {
  if (a == '+') {
    const int d = hex_digit(b);
    if (d < 0) return std::nullopt;
    return static_cast<unsigned char>(d);
  }
  const int hi = hex_digit(a), lo = hex_digit(b);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<unsigned char>(hi * 16 + lo);
}

// Looks at the path before decoding, with the last digit in either case: "%2f" and "%5C" both
// match. Once decoded, an escaped slash could no longer be told from a typed one.
bool has_encoded_separator(std::string_view path) {
  for (std::size_t i = 0; i + 2 < path.size(); ++i) {
    if (path[i] != '%') continue;
    const char a = path[i + 1], b = static_cast<char>(std::toupper(static_cast<unsigned char>(path[i + 2])));
    if ((a == '2' && b == 'F') || (a == '5' && b == 'C')) return true;
  }
  return false;
}

Response bad_path(bool head_only) {
  return webserve::text_answer(400, "BAD_PATH: rejected by the docs-root sanitizer\n", head_only);
}

// Compares whole components, so /srv/docs2 is not inside /srv/docs, as a string prefix test would
// have it. The root counts as inside itself. Both paths must be canonical, or ".." and links would
// make the comparison meaningless.
bool inside(const std::filesystem::path& root, const std::filesystem::path& candidate) {
  auto r = root.begin(), c = candidate.begin();
  for (; r != root.end(); ++r, ++c)
    if (c == candidate.end() || *r != *c) return false;
  return true;
}

}  // namespace

std::optional<std::string> sanitize_docs_path(std::string_view request_path) {
  std::string decoded;
  decoded.reserve(request_path.size());
  for (std::size_t i = 0; i < request_path.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(request_path[i]);
    if (c != '%') {
      decoded += static_cast<char>(c);
      continue;
    }
    // An escape needs two more characters: in "a%4" i is 1 and i + 2 is 3, the size, so the path
    // is refused.
    if (i + 2 >= request_path.size()) return std::nullopt;
    auto b = escape_byte(static_cast<unsigned char>(request_path[i + 1]), static_cast<unsigned char>(request_path[i + 2]));
    if (!b) return std::nullopt;
    decoded += static_cast<char>(*b);
    i += 2;
  }
  // These checks run on the decoded bytes, so an escaped NUL or backslash is caught like a plain
  // one.
  if (!proto::text::is_valid_utf8(decoded)) return std::nullopt;
  if (decoded.find('\0') != std::string::npos || decoded.find('\\') != std::string::npos) return std::nullopt;
  std::size_t start = decoded.find_first_not_of('/');
  if (start == std::string::npos) return std::string("index.html");
  std::string rel = decoded.substr(start);
  bool first = true;
  std::size_t at = 0;
  // at may equal the size: "guide/" ends with an empty component, which is let through like the
  // one in "a//b". A "." passes too, except as the first component.
  while (at <= rel.size()) {
    std::size_t slash = rel.find('/', at);
    std::string_view comp = std::string_view(rel).substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (!comp.empty() && !(comp == "." && !first)) {
      if (comp == "." || comp == ".." || comp.front() == '.' || comp.find(':') != std::string_view::npos)
        return std::nullopt;
    }
    first = false;
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return rel;
}

std::variant<ResolvedFile, Response> resolve_docs_file(const std::filesystem::path& root, std::string_view request_path,
                                                      bool head_only) {
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec))
    return webserve::text_answer(404,
                                 "NO_DOCS_LANDED: no docs bundle has landed on this node yet.\nDocs ship with every "
                                 "release \u2014 run `qel update fetch --apply` to land the version-matched bundle, "
                                 "then reload this page.\n",
                                 head_only);
  if (request_path.size() > kMaxRequestPath || has_encoded_separator(request_path)) return bad_path(head_only);
  auto rel = sanitize_docs_path(request_path);
  if (!rel) return bad_path(head_only);
  const auto not_found = [&] { return webserve::text_answer(404, "NOT_FOUND: /" + *rel + "\n", head_only); };
  const auto canon_root = std::filesystem::canonical(root, ec);
  if (ec) return not_found();
  const auto canon = std::filesystem::canonical(root / *rel, ec);
  if (ec) return not_found();
  // canonical has resolved links, so one that leads out of the root gets the same 404 as a missing
  // file. A directory, the root included, fails the regular-file test.
  if (!inside(canon_root, canon) || !std::filesystem::is_regular_file(canon, ec)) return not_found();
  return ResolvedFile{canon, content_type_for(*rel)};
}

Response serve_docs_file(const std::filesystem::path& root, std::string_view request_path, bool head_only) {
  auto r = resolve_docs_file(root, request_path, head_only);
  if (auto* resp = std::get_if<Response>(&r)) return std::move(*resp);
  const auto& f = std::get<ResolvedFile>(r);
  std::ifstream in(f.path, std::ios::binary);
  std::ostringstream body;
  body << in.rdbuf();
  // A failed open sets the fail bit without eof and lands here. An empty file does not: inserting
  // no characters marks body as failed, not in, and the answer is 200 with an empty body.
  if (!in && !in.eof())
    return webserve::text_answer(500, "READ_FAIL: " + std::error_code(errno, std::generic_category()).message() + "\n",
                                 head_only);
  return webserve::static_response(200, f.content_type, std::move(body).str(), head_only);
}

std::string content_type_for(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  // The last dot decides: "app.min.js" gives "js". A name whose only dot is its first character
  // has no extension here.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "html" || ext == "htm") return "text/html; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "js") return "text/javascript; charset=utf-8";
  if (ext == "json") return "application/json";
  if (ext == "md" || ext == "txt") return "text/plain; charset=utf-8";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff") return "font/woff";
  if (ext == "woff2") return "font/woff2";
  return "application/octet-stream";
}

}  // namespace qel::client::docshost
