#include "client/deelevate.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "platform/proc/daemonize.hpp"
#include "platform/result.hpp"
#include "platform/settings.hpp"
#include "platform/fs/umask.hpp"
#include "store/perch/perch.hpp"

namespace qel::client::deelevate {

namespace dz = platform::daemonize;

namespace {

std::optional<std::uint32_t> env_uint(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  std::string_view s(v);
  std::uint32_t out = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return out;
}

}  // namespace

bool is_elevated() { return dz::euid_is_root(); }

qel::Result<std::optional<ShellToken>, platform::IoError> shell_token() {
  std::optional<std::uint32_t> uid = env_uint("SUDO_UID");
  std::optional<std::uint32_t> gid;
  if (uid) gid = env_uint("SUDO_GID");
  if (!uid) uid = env_uint("PKEXEC_UID");
  if (!uid) return std::optional<ShellToken>{};
  auto entry = dz::user_entry(static_cast<uid_t>(*uid));
  if (!entry)
    return std::unexpected(platform::io_error(platform::IoKind::NotFound,
                                              "no passwd entry for uid " + std::to_string(*uid)));
  ShellToken t;
  t.uid = static_cast<uid_t>(*uid);
  t.gid = gid ? static_cast<gid_t>(*gid) : entry->gid;
  t.user = entry->name;
  t.home = entry->home;
  t.shell = entry->shell;
  return std::optional<ShellToken>(std::move(t));
}

bool can_drop_elevation() {
  if (!is_elevated()) return false;
  auto t = shell_token();
  return t && *t && (*t)->uid != 0;
}

std::vector<std::pair<std::string, std::string>> child_environment(const ShellToken& t) {
  std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", t.home},
      {"USER", t.user},
      {"LOGNAME", t.user},
      {"SHELL", t.shell.empty() ? "/bin/sh" : t.shell},
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
  };
  // Handed on as set, even when it is not valid text.
  if (auto raw = platform::settings::raw(platform::settings::Key::Home); raw && !raw->empty()) {
    std::string h(*raw);
    std::error_code ec;
    auto abs = std::filesystem::absolute(h, ec);
    env.emplace_back("QEL_HOME", ec ? h : abs.string());
  }
  // The mask the user started qel with, for the sessions the unelevated daemon hosts.
  const std::string mask_var(platform::file_mask::kUserMaskVar);
  if (const char* m = std::getenv(mask_var.c_str()); m && platform::file_mask::parse_mask(m))
    env.emplace_back(mask_var, m);
  // The user's clients find the daemon's pipes under their runtime directory.
  std::string run = "/run/user/" + std::to_string(t.uid);
  struct stat st {};
  if (::stat(run.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == t.uid)
    env.emplace_back("XDG_RUNTIME_DIR", run);
  return env;
}

DeelevateOutcome respawn_unelevated(const std::string& program, const std::vector<std::string>& args) {
  DeelevateOutcome out;
  if (!is_elevated()) return out;
  auto token = shell_token();
  if (!token) {
    out.kind = DeelevateOutcome::Kind::Failed;
    out.error = token.error();
    return out;
  }
  if (!*token || (*token)->uid == 0) return out;
  const ShellToken& t = **token;

  dz::DetachedSpawn spec;
  spec.opts.program = program;
  spec.opts.args = args;
  spec.replace_env = true;
  for (auto& [k, v] : child_environment(t)) spec.opts.env[k] = v;
  spec.as = dz::Credentials{t.uid, t.gid, dz::user_groups(t.user, t.gid)};
  auto pid = dz::spawn_detached(spec);
  if (!pid) {
    out.kind = DeelevateOutcome::Kind::Failed;
    out.error = pid.error();
    return out;
  }
  out.kind = DeelevateOutcome::Kind::Respawned;
  out.pid = static_cast<std::uint32_t>(*pid);
  return out;
}

}  // namespace qel::client::deelevate
