/*
 * Finds out whether the command runs as root and, if not, restarts it through sudo or prints the
 * command to re-run. elevation_gate is the usual way in: it rebuilds the arguments from /proc, and
 * relaunch_command turns the gathered facts into an argv or declines. The copy runs in the same
 * terminal while this process waits. After an elevated run has written to the home,
 * give_home_to_owner returns the root-owned entries to the home's owner.
 */
#include "cli/commands/subnet/elevation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "cli/core/output.hpp"
#include "cli/core/stdin_read.hpp"
#include "platform/fs/fs.hpp"
#include "platform/proc/process.hpp"
#include "store/perch/perch.hpp"

namespace qel::cli {

namespace fs = std::filesystem;

Elevation elevation_state() { return ::geteuid() == 0 ? Elevation::Elevated : Elevation::NotElevated; }

bool is_elevated() { return elevation_state() == Elevation::Elevated; }

std::string current_exe_text() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  // Falls back to the bare name, which a shell looks up on PATH.
  if (ec || p.empty()) return "qel";
  std::string s = p.string();
  if (!platform::fs::is_utf8(s)) return "qel";
  return s;
}

// The file holds arguments that each end in a NUL, and the first is the program:
// "qel\0subnet\0leave\0lab\0" gives subnet, leave, lab. An empty argument is kept; an unreadable
// file gives an empty list.
std::vector<std::string> process_args() {
  std::vector<std::string> out;
  auto text = platform::fs::read_file("/proc/self/cmdline");
  if (!text) return out;
  std::size_t start = 0;
  bool first = true;
  while (start < text->size()) {
    std::size_t end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    if (!first) out.emplace_back(text->substr(start, end - start));
    first = false;
    start = end + 1;
  }
  return out;
}

// Text made only of plain characters is returned as it is; the rest is put in single quotes. Empty
// text becomes '' so the argument isn't lost, and it's becomes 'it'\''s'.
std::string shell_quote(std::string_view text) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '/' || c == ':' || c == '@' || c == '=' || c == '+' || c == ',';
  };
  bool keep = !text.empty();
  for (char c : text) keep = keep && plain(c);
  if (keep) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string rerun_command_text(std::string_view program, const std::vector<std::string>& args) {
  std::string line = shell_quote(program);
  for (const auto& a : args) line += " " + shell_quote(a);
  return "run as administrator:\n  " + line;
}

std::string elevation_hint(std::string_view line) {
  return std::string(line) + "\nre-run elevated:\n  " + rerun_command_text(current_exe_text(), process_args());
}

std::optional<std::vector<std::string>> relaunch_command(const RelaunchFacts& f) {
  // sudo needs a terminal for its password prompt, so a run with redirected stdin or stderr gets
  // the printed hint instead.
  if (!f.stdin_terminal || f.elevated || !f.stderr_terminal || !f.sudo) return std::nullopt;
  std::vector<std::string> argv{*f.sudo, "env"};
  // The variables travel as arguments to `env`, because sudo usually resets the environment: sudo
  // env HOME=/home/u qel subnet leave lab.
  for (const auto& [k, v] : f.keep) argv.push_back(k + "=" + v);
  argv.push_back(f.program);
  argv.insert(argv.end(), f.args.begin(), f.args.end());
  return argv;
}

namespace {

std::optional<std::string> on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // Empty PATH entries are skipped, so the current directory is not searched through them.
    if (!dir.empty()) {
      std::string cand = std::string(dir) + "/" + std::string(name);
      struct stat st {};
      if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) return cand;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// Runs argv with the standard streams inherited and gives its exit code.
std::optional<int> run_inherited(const std::vector<std::string>& argv) {
  platform::SpawnOptions o;
  o.program = argv.at(0);
  o.args.assign(argv.begin() + 1, argv.end());
  auto child = platform::spawn(o);
  if (!child) return std::nullopt;
  auto st = child->wait();
  // A child ended by a signal has no exit code and counts as not run.
  if (!st || st->signal) return std::nullopt;
  return static_cast<int>(st->code);
}

}  // namespace

RelaunchFacts current_relaunch_facts(const std::vector<std::string>& args) {
  RelaunchFacts f;
  f.stdin_terminal = ::isatty(0) == 1;
  f.stderr_terminal = ::isatty(2) == 1;
  f.elevated = is_elevated();
  f.sudo = on_path("sudo");
  f.program = current_exe_text();
  f.args = args;
  // These let the copy find the same home and runtime directory as this process; unset ones are
  // left out.
  for (const char* k : {"QEL_HOME", "HOME", "XDG_RUNTIME_DIR"})
    if (const char* v = std::getenv(k)) f.keep[k] = v;
  return f;
}

bool relaunch_elevated(const std::vector<std::string>& args) {
  RelaunchFacts facts = current_relaunch_facts(args);
  auto argv = relaunch_command(facts);
  if (!argv) return false;
  // sudo asks for the password here; a refusal is a declined relaunch.
  auto validated = run_inherited({*facts.sudo, "-v"});
  if (!validated || *validated != 0) return false;
  proto::oneline::emit("Elevated copy launched through sudo — it runs in this terminal.");
  // Flushed first so buffered text appears ahead of the copy's output.
  flush_standard_streams();
  // The copy shares this terminal, so this process waits for it to end.
  return run_inherited(*argv).has_value();
}

bool relaunch_self_elevated() { return relaunch_elevated(process_args()); }

// An empty result means carry on; a value is the exit code to stop with.
std::optional<int> elevation_gate(std::string_view line) {
  if (is_elevated()) return std::nullopt;
  if (relaunch_self_elevated()) return 0;
  proto::oneline::emit_lines(elevation_hint(line));
  return 3;
}

std::optional<int> require_elevation(bool late, bool code_given) {
  // Meant for two calls, early and late, of which just one reaches the gate: with a code given the
  // early call does, without one the late call.
  if (late == code_given) return std::nullopt;
  return elevation_gate(join_elevation_line);
}

std::string mutation_elevation_line(std::string_view action) {
  return "ELEVATION_REQUIRED: " + std::string(action) +
         " mutates this machine's trust material — re-run elevated (run as administrator / root)";
}

void hold_elevated_window() {
  // A terminal opened for this very run: this process leads the terminal's session.
  if (!is_elevated() || ::getsid(0) != ::getpid() || ::isatty(0) != 1) return;
  print_stderr("\nDone — you can close this window.\nPress Enter to close… ");
  flush_standard_streams();
  (void)read_stdin_line();
}

void give_tree_to_owner(const std::string& root) {
  struct stat top {};
  if (::lstat(root.c_str(), &top) != 0 || !S_ISDIR(top.st_mode)) return;
  const uid_t me = ::geteuid();
  // Acts only for root on a tree someone else owns. In root's own home there is nothing to hand
  // over.
  if (me != 0 || top.st_uid == me) return;
  auto give = [&](const fs::path& p) {
    struct stat st {};
    // lstat looks at a symlink itself and not its target, and lchown below does likewise. Entries
    // that are not root's keep their owner.
    if (::lstat(p.c_str(), &st) != 0 || st.st_uid != me) return;
    // A file with another name elsewhere is not one this run wrote: a hard link the
    // home's owner made to a file of ours must not hand that file over.
    if (!S_ISDIR(st.st_mode) && st.st_nlink != 1) return;
    (void)::lchown(p.c_str(), top.st_uid, top.st_gid);
  };
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec))
    give(it->path());
}

void give_home_to_owner() {
  if (!is_elevated()) return;
  auto home = store::perch::try_home_dir();
  if (home) give_tree_to_owner(home->string());
}

}  // namespace qel::cli
