// Case files: several small manifests in one fixture, each with what loading it must
// give.
//
//   === title
//   mode: register          (optional: also run the substitution-key check)
//   expect: <display text>  (or "ok"; several expect lines join with line feeds)
//   warn: <warning line>    (zero or more, in order)
//   <the manifest text, up to the next "=== " line>
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qel::test {

struct ManifestCase {
  std::string title;
  std::string mode = "load";
  std::string expect;
  std::vector<std::string> warnings;
  std::string body;
};

inline std::vector<ManifestCase> read_cases(const std::string& path) {
  std::ifstream in(path);
  std::vector<ManifestCase> out;
  std::string line;
  bool header = false;
  bool have_expect = false;
  while (std::getline(in, line)) {
    if (line.rfind("=== ", 0) == 0) {
      out.push_back(ManifestCase{line.substr(4)});
      header = true;
      have_expect = false;
      continue;
    }
    if (out.empty()) continue;  // notes before the first case
    ManifestCase& c = out.back();
    if (header && line.rfind("mode: ", 0) == 0) {
      c.mode = line.substr(6);
      continue;
    }
    if (header && line.rfind("expect: ", 0) == 0) {
      if (have_expect) c.expect += "\n";
      c.expect += line.substr(8);
      have_expect = true;
      continue;
    }
    if (header && line.rfind("warn: ", 0) == 0) {
      c.warnings.push_back(line.substr(6));
      continue;
    }
    header = false;
    c.body += line;
    c.body += "\n";
  }
  return out;
}

}  // namespace qel::test
