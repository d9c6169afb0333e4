// Fuzzes what the node's HTTP front takes from a request head: the target's path and
// query, the Range header, the path sanitizer and the router over a real state home.
// A range is always inside the file; a sanitized path never climbs or names a hidden
// or special component; every file the router hands out lies inside the home.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "client/web/docs_files.hpp"
#include "client/web/web_router.hpp"
#include "fuzz/fuzz_target.hpp"
#include "fuzz/scratch_file.hpp"

namespace qel::fuzz::web_request_target {

namespace ws = qel::client::webserve;
namespace fs = std::filesystem;

#define CHECK(c) \
  do {           \
    if (!(c)) std::abort(); \
  } while (0)

const fs::path& home() {
  static const fs::path* h = [] {
    auto* p = new fs::path(scratch_dir() / "home");
    fs::create_directories(*p / "docs" / "sub");
    std::ofstream(*p / "docs" / "index.html") << "<h1>x</h1>";
    std::ofstream(*p / "docs" / "sub" / "a.css") << "b{}";
    std::ofstream(scratch_dir() / "outside.txt") << "secret";
    std::error_code ec;
    fs::create_symlink(scratch_dir() / "outside.txt", *p / "docs" / "link.txt", ec);
    return p;
  }();
  return *h;
}

void check_sanitized(const std::string& rel) {
  CHECK(!rel.empty());
  CHECK(rel.find('\0') == std::string::npos && rel.find('\\') == std::string::npos);
  std::size_t at = 0;
  while (at <= rel.size()) {
    auto slash = rel.find('/', at);
    std::string_view c = std::string_view(rel).substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    CHECK(c != "..");
    CHECK(c.empty() || c == "." || (c.front() != '.' && c.find(':') == std::string_view::npos));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
}

// A request head as it travels: the target on the first line, then "Name: value" lines.
QEL_FUZZ_TARGET(web_request) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto nl = text.find('\n');
  std::string_view target = text.substr(0, nl);
  ws::Headers headers;
  while (nl != std::string_view::npos && headers.size() < 64) {
    auto start = nl + 1;
    nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  auto facts = ws::request_facts(target, headers);
  CHECK(!facts.path.empty() && facts.path.find('?') == std::string::npos);

  const std::uint64_t len = size == 0 ? 0 : data[0] % 4 == 0 ? 0 : static_cast<std::uint64_t>(data[size - 1]) * 1000;
  if (facts.range) {
    for (unsigned char c : *facts.range) CHECK(c == '\t' || (c >= 0x20 && c <= 0x7E));
    auto plan = ws::file_plan(len, "x", *facts.range);
    CHECK(plan.offset <= len && plan.body_len <= len - plan.offset);
    CHECK(plan.status != 206 || plan.body_len > 0);
  }
  if (auto rel = client::docshost::sanitize_docs_path(facts.path)) check_sanitized(*rel);

  const auto canon_home = fs::canonical(home());
  for (bool head : {false, true}) {
    auto outcome = ws::route(home(), home() / "docs", "Box", facts.path, facts.query, head);
    if (auto* f = std::get_if<ws::FileOutcome>(&outcome)) {
      auto canon = fs::canonical(f->path);
      auto r = canon_home.begin();
      auto c = canon.begin();
      for (; r != canon_home.end(); ++r, ++c) CHECK(c != canon.end() && *r == *c);
    }
    auto response = ws::respond(outcome, head, facts.range);
    CHECK(response.status >= 200 && response.status <= 599);
    if (head) CHECK(response.body.empty());
    CHECK(response.body != "secret");
  }
  return 0;
}

}  // namespace qel::fuzz::web_request_target

#undef CHECK
