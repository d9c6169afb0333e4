/*
 * Gives a working directory a project identity and keeps the lists of recently chosen homes.
 * identify_dir tries the origin URL, then the repository's top level, then the directory's own
 * name; each candidate goes through normalize_id, and an empty result passes control to the next.
 * The lists are text files under the home directory, newest entry first, and recording one reads
 * the list, changes it in memory and writes it back.
 */
#include "store/context/projects.hpp"

#include "store/util/lines.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "platform/clipboard.hpp"
#include "platform/fs/fs.hpp"
#include "proto/text.hpp"
#include "store/perch/perch.hpp"
#include "store/util/util.hpp"

namespace qel::store {

namespace {

namespace fs = std::filesystem;

bool alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// git's trimmed standard output, or none when it cannot run, overruns or fails.
std::optional<std::string> git_text(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv{"git", "-C", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = platform::run_captured(argv, std::chrono::seconds(10));
  if (!run || run->exit_code != 0) return std::nullopt;
  return std::string(proto::text::trim(run->out));
}

// For "/a/b/" filename() is empty, so the parent path "/a/b" supplies "b". A bare root still gives
// an empty name, which identify_dir has to handle.
std::string last_name(const fs::path& p) {
  auto name = p.filename();
  if (name.empty()) name = p.parent_path().filename();  // a trailing separator
  return name.string();
}

}  // namespace

// Dropping the scheme and the user part lets different remote forms of one repository agree:
// "host:team/app" and "host/team/app" both give "host-team-app". A name such as "My_App (2).git"
// becomes "my_app (2)" and then "my-app-2".
std::string project::normalize_id(std::string_view text) {
  std::string s(proto::text::trim(text));
  // Capitals are folded first because alnum accepts only a-z and 0-9, and the suffix test below
  // looks for ".git" in lower case.
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (auto at = s.find("://"); at != std::string::npos) s.erase(0, at + 3);
  if (auto at = s.find('@'); at != std::string::npos) s.erase(0, at + 1);
  if (s.size() >= 4 && s.compare(s.size() - 4, 4, ".git") == 0) s.erase(s.size() - 4);
  std::string out;
  bool after_alnum = false;
  for (unsigned char c : s) {
    if (alnum(c)) {
      out += static_cast<char>(c);
      after_alnum = true;
    } else if (c >= 0x80 && (c & 0xC0) == 0x80) {
      continue;  // the rest of a non-ASCII character already wrote its '-'
    } else {
      // A '-' is written only straight after a letter or digit, so leading separators vanish and a
      // run of them gives one. That also leaves at most one at the end for the pop_back below.
      if (after_alnum) out += '-';
      after_alnum = false;
    }
  }
  if (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

ProjectIdentity project::identify_dir(const fs::path& dir) {
  if (auto url = git_text(dir, {"remote", "get-url", "origin"})) {
    auto id = normalize_id(*url);
    if (!id.empty()) {
      // The display name is cut from the URL as git printed it, so its case survives:
      // "host:Team/My_App.git" shows "My_App". Cutting at ':' as well covers a remote with no
      // slash.
      std::string d(proto::text::trim(*url));
      while (!d.empty() && d.back() == '/') d.pop_back();
      if (d.size() >= 4 && d.compare(d.size() - 4, 4, ".git") == 0) d.erase(d.size() - 4);
      auto cut = d.find_last_of("/:");
      std::string display = cut == std::string::npos ? d : d.substr(cut + 1);
      return {id, display.empty() ? id : display};
    }
  }
  if (auto top = git_text(dir, {"rev-parse", "--show-toplevel"})) {
    auto name = last_name(fs::path(*top));
    auto id = normalize_id(name);
    if (!name.empty() && !id.empty()) return {id, name};
  }
  auto name = last_name(dir);
  auto id = normalize_id(name);
  if (!name.empty() && !id.empty()) return {id, name};
  // Reached when no candidate leaves a usable id, for example for "/" outside a repository. The
  // fixed text keeps both fields non-empty.
  return {"unnamed-project", "unnamed-project"};
}

std::string project::identify_dir_key(const fs::path& dir) { return identify_dir(dir).id; }

namespace {

fs::path global_list() { return perch::home_dir() / "recent_home"; }
fs::path project_list(const std::string& key) { return perch::home_dir() / "recent_home_projects" / key; }

void write_list(const fs::path& file, const std::vector<std::string>& list) {
  std::string text;
  for (std::size_t i = 0; i < list.size(); ++i) text += (i ? "\n" : "") + list[i];
  if (platform::fs::create_dirs(file.parent_path())) (void)save_state(file, text, false);
}

}  // namespace

std::vector<std::string> projects::read_recent_list(const fs::path& file) {
  auto text = store::read_state(file);
  // A list that is not valid UTF-8 counts as empty, so the next record_recent_home replaces it
  // with just the new entry.
  if (!text || !proto::text::is_valid_utf8(*text)) return {};
  return trimmed_lines(*text);
}

void projects::push_recent(std::vector<std::string>& list, const std::string& text) {
  // `text` must not refer to an element of `list`, since the erase would move or destroy it.
  std::erase(list, text);
  list.insert(list.begin(), text);
  if (list.size() > kRecentCap) list.resize(kRecentCap);
}

std::vector<std::string> projects::recent_home_projects(const std::optional<std::string>& key) {
  std::vector<std::string> out;
  if (key) out = read_recent_list(project_list(*key));
  for (auto& name : read_recent_list(global_list()))
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  return out;
}

void projects::record_recent_home(const std::optional<std::string>& key, std::string_view home) {
  const std::string h(proto::text::trim(home));
  if (h.empty()) return;
  auto global = read_recent_list(global_list());
  push_recent(global, h);
  write_list(global_list(), global);
  if (key) {
    auto list = read_recent_list(project_list(*key));
    push_recent(list, h);
    write_list(project_list(*key), list);
  }
}

}  // namespace qel::store
