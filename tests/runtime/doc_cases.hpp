// Case files of the document path: several small manifests in one fixture.
//
//   === title
//   paths: doc              (optional: the value-tree path reads this text otherwise,
//                            by design: datetimes, surplus elements, text order)
//   expect: <message>       (the refusal's message, "manifest invalid: ..." for a
//                            broken validation rule, or "ok")
//   path: a.b               (optional: the refusal's key path)
//   at: <line>:<column> <carets>   (optional: where the refusal is shown)
//   show: <line>            (zero or more: the whole text as loading shows it)
//   <the manifest text, up to the next "=== " line>
//
// The header lines of the loading case files (mode:, warn:) are read and ignored,
// so the same reader walks both kinds of file.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qel::test {

struct DocCase {
  std::string file;
  std::string title;
  std::string paths = "same";
  std::string expect{};
  std::string path{};
  std::string at{};
  std::vector<std::string> show{};
  std::string body{};
};

inline std::vector<DocCase> read_doc_cases(const std::string& path) {
  std::ifstream in(path);
  std::vector<DocCase> out;
  std::string line;
  bool header = false;
  bool have_expect = false;
  auto take = [&](const std::string& prefix, std::string& dst) {
    if (line.rfind(prefix, 0) != 0) return false;
    dst = line.substr(prefix.size());
    return true;
  };
  while (std::getline(in, line)) {
    if (line.rfind("=== ", 0) == 0) {
      out.push_back(DocCase{std::filesystem::path(path).filename().string(), line.substr(4)});
      header = true;
      have_expect = false;
      continue;
    }
    if (out.empty()) continue;  // notes before the first case
    DocCase& c = out.back();
    if (header) {
      std::string v;
      if (take("expect: ", v)) {
        // Loading fixtures may spread one expected text over several lines.
        c.expect += (have_expect ? "\n" : "") + v;
        have_expect = true;
        continue;
      }
      if (take("paths: ", c.paths) || take("path: ", c.path) || take("at: ", c.at) || take("mode: ", v) ||
          take("warn: ", v)) {
        continue;
      }
      if (take("show: ", v) || line == "show:") {
        c.show.push_back(v);
        continue;
      }
    }
    header = false;
    c.body += line;
    c.body += "\n";
  }
  return out;
}

// Every case of every .cases file in a directory, files in name order.
inline std::vector<DocCase> read_doc_case_dir(const std::string& dir) {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".cases") files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  std::vector<DocCase> out;
  for (const auto& f : files) {
    auto cases = read_doc_cases(f);
    out.insert(out.end(), cases.begin(), cases.end());
  }
  return out;
}

}  // namespace qel::test
