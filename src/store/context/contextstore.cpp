#include "store/context/contextstore.hpp"

#include "store/home/git.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <vector>

#include "crypto/hex.hpp"
#include "crypto/sha256.hpp"
#include "platform/decimal.hpp"
#include "platform/flock.hpp"
#include "platform/fs.hpp"
#include "platform/utf8.hpp"
#include "proto/addr.hpp"
#include "proto/text.hpp"
#include "store/context/projects.hpp"
#include "store/home/perch.hpp"
#include "store/home/util.hpp"

namespace qel::store::contextstore {

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kGitBudget{20000};

constexpr std::string_view kEngineRoomRole =
    "You are this node's engine room: the endpoint that keeps the node itself running. Watch the daemon's "
    "alerts, keep the node's endpoints healthy, and answer other endpoints' questions about this machine.";

// The stores' git runner gives the fixed identity, no prompts and the time limit.
std::vector<std::string> git_argv(const Path& root) { return {"-C", root.string(), "-c", "commit.gpgsign=false"}; }

qel::Result<git::Output, std::string> git_run(const Path& root, const std::vector<std::string>& args) {
  auto argv = git_argv(root);
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = git::run_with_timeout(argv, std::nullopt, std::nullopt, kGitBudget);
  if (!run) return std::unexpected("git " + args.front() + " did not run to its end: " + run.error().text);
  return std::move(*run);
}

qel::Result<std::string, std::string> git(const Path& root, std::vector<std::string> args) {
  QEL_TRY(run, git_run(root, args));
  if (run.code != 0) return std::unexpected("git " + args.front() + " exited " + std::to_string(run.code));
  return std::move(run.out);
}

bool valid_project_key(std::string_view key) {
  return !key.empty() && project::normalize_id(key) == key;
}

qel::Result<void, std::string> check_endpoint(std::string_view endpoint) {
  if (auto ok = proto::identity::check_endpoint_id(endpoint); !ok)
    return std::unexpected(proto::identity::fmt_id_error(ok.error()));
  return {};
}

// git add of `rel`, and a commit when the index then differs from HEAD.
qel::Result<std::optional<std::string>, std::string> commit_under(const ContextStore& store, const std::string& rel,
                                                                  std::string_view message) {
  auto lock = platform::FileLock::acquire(store.root / ".git" / "qel-worktree.lock",
                                          platform::FileLock::Mode::Exclusive);
  if (!lock) return std::unexpected("context store lock: " + lock.error().text);
  if (auto a = git(store.root, {"add", "-A", "--", rel}); !a) return std::unexpected(a.error());
  QEL_TRY(diff, git_run(store.root, {"diff", "--cached", "--quiet", "--", rel}));
  if (diff.code == 0) return std::optional<std::string>{};
  if (auto c = git(store.root, {"commit", "-q", "-m", std::string(message), "--", rel}); !c)
    return std::unexpected(c.error());
  auto head = git(store.root, {"rev-parse", "HEAD"});
  if (!head) return std::unexpected(head.error());
  return std::optional<std::string>(std::string(proto::text::trim(*head)));
}

}  // namespace

qel::Result<ContextStore, std::string> open_at(const Path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected("context store " + root.string() + ": " + ec.message());
  if (!fs::exists(root / ".git", ec))
    if (auto r = git(root, {"init", "-q"}); !r) return std::unexpected("context store: " + r.error());
  return ContextStore{root, seed_git_dir(root)};
}

qel::Result<ContextStore, std::string> open() { return open_at(perch::tracked_dir()); }

Path seed_git_dir(const Path& dir) { return dir / ".seed.git"; }

qel::Result<ContextStore, platform::IoError> open_seed_at(const Path& root) {
  QEL_TRY(seed, git::ensure_bare_repo(seed_git_dir(root)));
  return ContextStore{root, seed};
}

qel::Result<ContextStore, platform::IoError> open_seed() { return open_seed_at(perch::tracked_dir()); }

std::string flat_path(std::string_view rel) {
  std::string out(rel);
  for (auto& c : out)
    if (c == '/' || c == '\\') c = '_';
  return out;
}

std::vector<Path> list_conflict_copies(const Path& worktree, const std::optional<std::string>& rel) {
  std::vector<Path> out;
  std::error_code ec;
  fs::directory_iterator it(worktree / ".conflicts", ec), end;
  if (ec) return out;
  const std::string prefix = rel ? flat_path(*rel) + "." : std::string();
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->path().filename().string().starts_with(prefix)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

qel::Result<Path, platform::IoError> write_conflict_copy(const ContextStore& store, const Path& worktree,
                                                         std::string_view rel, std::string_view content) {
  const Path dir = worktree / ".conflicts";
  QEL_TRY_VOID(platform::fs::create_dirs(dir));
  const auto digest = crypto::sha256(content);
  const std::string name =
      flat_path(rel) + "." + crypto::hex::lower(std::span<const std::uint8_t>(digest.data(), 4)) + ".md";
  std::error_code ec;
  if (!fs::exists(dir / name, ec))
    QEL_TRY_VOID(platform::fs::write_file_atomic(dir / name, proto::text::to_valid_utf8(content), false));
  QEL_TRY_VOID(git::commit_paths(store.seed, worktree, {}, "conflict: " + std::string(rel) + " (" + name + ")"));
  return dir / name;
}

Path live_context_path(const Path& tracked, std::string_view endpoint) {
  return tracked / "agents" / std::string(endpoint) / "live-context.md";
}

Path project_context_path(const Path& tracked, std::string_view project_key, std::string_view endpoint) {
  Path dir = tracked / "projects";
  if (!project_key.empty()) dir /= std::string(project_key);
  return dir / std::string(endpoint) / "project-context.md";
}

qel::Result<Path, std::string> live_context_file(const ContextStore& store, std::string_view endpoint) {
  if (auto ok = check_endpoint(endpoint); !ok) return std::unexpected(ok.error());
  return live_context_path(store.root, endpoint);
}

qel::Result<Path, std::string> project_context_file(const ContextStore& store, std::string_view project_key,
                                                    std::string_view endpoint) {
  if (auto ok = check_endpoint(endpoint); !ok) return std::unexpected(ok.error());
  if (!valid_project_key(project_key)) return std::unexpected("invalid project key '" + std::string(project_key) + "'");
  return project_context_path(store.root, project_key, endpoint);
}

std::optional<std::string> read_live_role(const Path& tracked, std::string_view endpoint) {
  if (endpoint == "engine-room") return std::string(kEngineRoomRole);
  if (!check_endpoint(endpoint)) return std::nullopt;
  auto text = platform::fs::read_file(tracked / "agents" / std::string(endpoint) / "live-role.md");
  if (!text || !platform::utf8::is_valid_utf8(*text)) return std::nullopt;
  return *text;
}

std::optional<ContextHeader> parse_header(std::string_view text) {
  auto nl = text.find('\n');
  std::string_view line = proto::text::trim(text.substr(0, nl));
  if (!line.starts_with("<!--") || !line.ends_with("-->") || line.size() < 7) return std::nullopt;
  line = line.substr(4, line.size() - 7);
  ContextHeader h;
  bool has_source = false, has_routed = false;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    std::string_view tok = line.substr(i, j - i);
    i = j;
    if (tok.starts_with("qel:source=")) {
      auto v = tok.substr(11);
      if (v == "llm") h.source = Source::Llm;
      else if (v == "direct") h.source = Source::Direct;
      else return std::nullopt;
      has_source = true;
    } else if (tok.starts_with("qel:routed_at_ms=")) {
      auto n = platform::parse_u64_decimal(tok.substr(17));
      if (!n) return std::nullopt;
      h.routed_at_ms = *n;
      has_routed = true;
    } else if (tok.starts_with("qel:node=")) {
      h.node = std::string(tok.substr(9));
    } else if (tok.starts_with("qel:vector=")) {
      auto rest = tok.substr(11);
      while (!rest.empty()) {
        auto comma = rest.find(',');
        auto entry = rest.substr(0, comma);
        auto colon = entry.rfind(':');
        if (colon != std::string_view::npos)
          if (auto n = platform::parse_u64_decimal(entry.substr(colon + 1)))
            vector_raise(h.vector, std::string(entry.substr(0, colon)), *n);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  if (!has_source || !has_routed) return std::nullopt;
  return h;
}

std::string render_header(const ContextHeader& h) {
  std::string out = "<!-- qel:source=";
  out += h.source == Source::Llm ? "llm" : "direct";
  out += " qel:routed_at_ms=" + std::to_string(h.routed_at_ms);
  if (h.node) out += " qel:node=" + *h.node;
  if (!h.vector.empty()) {
    out += " qel:vector=";
    bool first = true;
    for (const auto& [node, epoch] : h.vector) {
      if (!first) out += ',';
      first = false;
      out += node + ":" + std::to_string(epoch);
    }
  }
  out += " -->";
  return out;
}

void vector_raise(Vector& v, const std::string& node, std::uint64_t epoch) {
  auto [it, fresh] = v.emplace(node, epoch);
  if (!fresh && it->second < epoch) it->second = epoch;
}

VectorOrder compare_vectors(const Vector& first, const Vector& second) {
  auto ahead = [](const Vector& x, const Vector& y) {
    for (const auto& [node, n] : x) {
      auto it = y.find(node);
      if (it == y.end() || n > it->second) return true;
    }
    return false;
  };
  const bool f = ahead(first, second), s = ahead(second, first);
  if (f && s) return VectorOrder::Concurrent;
  if (f) return VectorOrder::FirstNewer;
  if (s) return VectorOrder::SecondNewer;
  return VectorOrder::Equal;
}

void vector_merge(Vector& into, const Vector& from) {
  for (const auto& [node, epoch] : from) vector_raise(into, node, epoch);
}

qel::Result<void, std::string> append_digest_log(const Path& dir, std::string_view kind, std::string_view body,
                                                 std::string_view ts) {
  nlohmann::ordered_json j{{"context_kind", kind}, {"body", body}, {"ts", ts}};
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::ofstream out(dir / "digest.log", std::ios::app | std::ios::binary);
  if (!out) return std::unexpected("digest.log: cannot open for append");
  out << j.dump() << '\n';
  out.flush();
  if (!out) return std::unexpected(std::string("digest.log: write failed"));
  return {};
}

qel::Result<std::optional<std::string>, std::string> commit_agent_change(const ContextStore& store,
                                                                         std::string_view endpoint,
                                                                         std::string_view message) {
  if (auto ok = check_endpoint(endpoint); !ok) return std::unexpected(ok.error());
  return commit_under(store, "agents/" + std::string(endpoint), message);
}

qel::Result<std::optional<std::string>, std::string> commit_project_change(const ContextStore& store,
                                                                           std::string_view project_key,
                                                                           std::string_view message) {
  if (!valid_project_key(project_key)) return std::unexpected("invalid project key '" + std::string(project_key) + "'");
  return commit_under(store, "projects/" + std::string(project_key), message);
}

qel::Result<std::uint64_t, std::string> next_epoch() {
  std::uint64_t cur = 0;
  if (auto text = platform::fs::read_file(perch::epoch_path()))
    if (auto v = platform::parse_u64_decimal(proto::text::trim(*text))) cur = *v;
  const std::uint64_t next = cur + 1;
  std::error_code ec;
  fs::create_directories(perch::epoch_path().parent_path(), ec);
  if (auto w = write_file_atomic_durable(perch::epoch_path(), std::to_string(next)); !w)
    return std::unexpected("epoch: " + w.error().text);
  return next;
}

}  // namespace qel::store::contextstore
