// `qel install`: place this binary onto the node.
#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "cli/commands/subnet/elevation.hpp"
#include "cli/commands/update_docs/update_common.hpp"
#include "cli/core/commands.hpp"
#include "cli/core/output.hpp"
#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "client/daemon_control.hpp"
#include "client/firewall/udp_rule.hpp"
#include "client/pipe_names.hpp"
#include "proto/json_build.hpp"
#include "store/trust/inbound.hpp"
#include "client/update/update_verify.hpp"
#include "crypto/hashing.hpp"
#include "platform/carried_files.hpp"
#include "platform/fs/fs.hpp"
#include "platform/io_error.hpp"
#include "platform/proc/process.hpp"
#include "proto/text.hpp"
#include "store/perch/perch.hpp"

namespace qel::cli {

using argparse::Arg;
namespace sfs = std::filesystem;

const argparse::Form<Install>& verb_form(std::type_identity<Install>) {
  static const auto f = argparse::form<Install>(
      argparse::cmd("install")
          .about("Self-install this binary onto the node (the bootstrap path)")
          .more("Run it from a downloaded release binary: it places itself at the canonical install dir, "
                "registers that dir on your user PATH, and refuses a binary built for another platform. "
                "First-run identity and daemon start happen on the first normal invocation, as always. "
                "Non-interactive and idempotent — re-running is safe."),
      {
          Arg::opt("dir", &Install::dir)
              .parser(argparse::path_parser)
              .help("Install dir override (default: the qel home's bin dir)"),
          Arg::flag("no_path", &Install::no_path).help("Skip user-PATH registration"),
          Arg::opt("expect_sha256", &Install::expect_sha256)
              .value_name("HEX")
              .help("Refuse unless THESE bytes hash to this sha256 — the anchor the LAN bootstrap listener "
                    "prints. The hash of what you downloaded is printed BEFORE it is compared, so an operator "
                    "can read both"),
          Arg::opt("release_json", &Install::release_json)
              .value_name("PATH")
              .parser(argparse::path_parser)
              .help("The `.release.json` provenance sidecar downloaded beside the binary. Its signature and "
                    "this platform's digest are re-verified against THIS binary's built-in release keys before "
                    "anything is written"),
      });
  return f;
}

namespace {

namespace uv = client::update_verify;

// The machine's processor as the release platforms name it: the one the environment
// reports (PROCESSOR_ARCHITECTURE, as an installer may set it), else the kernel's;
// none for anything else, which skips the check.
std::optional<std::string> machine_arch() {
  if (const char* v = std::getenv("PROCESSOR_ARCHITECTURE")) {
    const std::string_view a = v;
    if (a == "AMD64") return "x86_64";
    if (a == "ARM64") return "aarch64";
    return std::nullopt;
  }
  struct utsname u {};
  if (::uname(&u) != 0) return std::nullopt;
  const std::string_view m = u.machine;
  if (m == "x86_64") return "x86_64";
  if (m == "aarch64" || m == "arm64") return "aarch64";
  return std::nullopt;
}

bool same_file(const sfs::path& a, const sfs::path& b) {
  std::error_code ec;
  const auto ca = sfs::canonical(a, ec);
  if (ec) return false;
  const auto cb = sfs::canonical(b, ec);
  if (ec) return false;
  return ca == cb;
}

// The install directory onto the login shell's PATH: nothing when it is already on
// PATH or the profile already adds it, else one line appended to ~/.profile. None
// when it was present, true when added, the failure's text otherwise.
qel::Result<bool, std::string> register_on_path(const sfs::path& dir) {
  auto strip = [](std::string_view s) {
    s = proto::text::trim(s);
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
  };
  const std::string want = strip(dir.string());
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    while (true) {
      const auto colon = rest.find(':');
      if (strip(rest.substr(0, colon)) == want) return false;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::unexpected(std::string("HOME is not set"));
  const sfs::path profile = sfs::path(home) / ".profile";
  const std::string line = "export PATH=\"$PATH\":" + shell_quote(want);
  std::string text;
  if (sfs::exists(profile)) {
    auto old = platform::fs::read_file(profile);
    if (!old) return std::unexpected("read " + profile.string() + ": " + old.error().text);
    text = std::move(*old);
    std::string_view lines = text;
    while (!lines.empty()) {
      const auto nl = lines.find('\n');
      if (proto::text::trim(lines.substr(0, nl)) == line) return false;
      if (nl == std::string_view::npos) break;
      lines.remove_prefix(nl + 1);
    }
  }
  std::string add = (text.empty() || text.ends_with('\n')) ? "" : "\n";
  add += "# added by qel install\n" + line + "\n";
  if (auto w = platform::fs::append_file(profile, add); !w)
    return std::unexpected("write " + profile.string() + ": " + w.error().text);
  return true;
}

}  // namespace

namespace {

// The UDP port the running daemon's endpoint bound, when a daemon answers.
std::optional<std::uint16_t> daemon_udp_port() {
  if (!client::is_running()) return std::nullopt;
  auto conn = client::BrokerClient::connect(client::broker_socket_name(), 0);
  if (!conn) return std::nullopt;
  auto st = client::net_status(*conn);
  if (!st || !st->enabled) return std::nullopt;
  auto addrs = proto::json::member(st->addr, "addrs");
  if (!addrs) return std::nullopt;
  for (const auto& a : proto::json::items(*addrs)) {
    auto ip = proto::json::member(a, "Ip");
    auto text = ip ? proto::json::string_of(*ip) : std::nullopt;
    if (!text) continue;
    auto colon = text->rfind(':');
    if (colon == std::string::npos) continue;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(text->data() + colon + 1, text->data() + text->size(), v);
    if (ec == std::errc() && p == text->data() + text->size() && v > 0 && v <= 65535)
      return static_cast<std::uint16_t>(v);
  }
  return std::nullopt;
}

// What the firewall does to inbound UDP to the port the daemon bound, judged as the
// daemon judges it (nothing to check before a daemon has bound one, since a rule admits
// a port and not a program). Install writes no rule, elevated or not: a drop is another
// table's, and its fix goes on a line of its own so that it can be pasted as it stands.
void report_firewall_step(const std::string& target) {
  namespace io = client::firewall::install_outcome;
  const auto port = daemon_udp_port();
  std::optional<store::InboundVerdict> recorded;
  if (auto rec = store::inbound::load_verdict()) recorded = rec->verdict;
  auto outcome = client::firewall::ensure_udp_rule_for_install(target, port, recorded);
  if (std::holds_alternative<io::Gated>(outcome)) {
    out_text("INSTALL_FIREWALL_GATED: QEL_INSTALL_NO_FIREWALL is set — the inbound-UDP rule was left exactly as it "
             "was and NOT verified against this binder");
  } else if (auto* k = std::get_if<io::Skipped>(&outcome)) {
    const auto* b = std::get_if<store::InboundVerdict::Blocked>(&k->verdict.value);
    err_text("INSTALL_FIREWALL_SKIPPED: " + (b ? b->firewall : std::string("the firewall")) +
             " is active and does not admit inbound UDP to port " + std::to_string(port.value_or(0)) +
             ", the one the daemon bound — qel changes no table but its own, so the ruleset was left exactly as it "
             "was. Run:");
    err_text("  " + k->fix);
  }
}
// Each step of an install either passes or hands back the one line that says why it
// stopped (nothing is written past a refusal).
using Step = qel::Result<void, std::string>;

Step check_platform(std::string_view platform) {
  if (auto arch = machine_arch(); arch && !platform.starts_with(*arch + "-"))
    return std::unexpected("INSTALL_REFUSED:PlatformMismatch — this binary is built for `" + std::string(platform) +
                           "` but this machine reports arch `" + *arch +
                           "` — download the release asset for this machine");
  return {};
}

// The signed release set beside the download vouches for exactly these bytes.
Step check_sidecar(const sfs::path& release_json, std::string_view platform, const std::string& bytes) {
  auto text = platform::fs::read_file(release_json);
  if (text && !platform::fs::is_utf8(*text))
    text = std::unexpected(platform::io_error(platform::IoKind::InvalidData, "stream did not contain valid UTF-8"));
  if (!text)
    return std::unexpected("INSTALL_REFUSED:SidecarUnreadable — " + release_json.string() + ": " + text.error().text);
  auto set = wire::SignedUpdateSet::from_json(*text);
  if (!set)
    return std::unexpected("INSTALL_REFUSED:SidecarMalformed — " + release_json.string() + ": " + set.error().message);
  // Clock and floor 0: an older or expired signed release installs (a bootstrap
  // may need exactly that one); what is signed is still checked.
  const auto keys = uv::load_node_release_keys(0, 0);
  auto meta = uv::verify_signed_update_set(*set, keys);
  if (!meta) {
    std::string step;
    if (auto* unknown = std::get_if<uv::ReleaseVerifyError::UnknownKey>(&meta.error().v))
      step = " — a release installs only when this machine trusts its signing key: add {\"keys\": {\"" +
             unknown->key_id + "\": \"<64 hex public key>\"}} to identity/release-keys.json in the state home "
             "(QEL_HOME), then run this again";
    return std::unexpected("INSTALL_REFUSED:SidecarUntrusted — " + meta.error().text() + "; nothing was written" + step);
  }
  if (auto c = uv::check_set_artifact(*meta, platform, bytes); !c)
    return std::unexpected("INSTALL_REFUSED:SidecarArtifactMismatch — " + c.error().text() + "; nothing was written");
  out_text("INSTALL_VERIFIED: signed set " + std::to_string(meta->version) + " (" + meta->channel + "), key " +
           meta->key_id);
  return {};
}

// The running binary matches the digest typed and the signed set given, when either is.
Step check_self(const sfs::path& exe, std::string_view platform, const std::optional<std::string>& expected_sha256,
                const std::optional<sfs::path>& release_json) {
  if (!expected_sha256 && !release_json) return {};
  auto bytes = platform::fs::read_file(exe);
  if (!bytes)
    return std::unexpected("INSTALL_REFUSED:UnreadableSelf — cannot read " + exe.string() + ": " + bytes.error().text);
  const std::string digest = crypto::hashing::sha256_hex(*bytes);
  out_text("INSTALL_SHA256: " + digest);
  if (expected_sha256) {
    const std::string typed(proto::text::trim(*expected_sha256));
    if (proto::text::ascii_lower(typed) != digest)
      return std::unexpected("INSTALL_REFUSED:ExpectedShaMismatch — expected " + typed + ", downloaded " + digest +
                             "; nothing was written");
  }
  if (release_json) return check_sidecar(*release_json, platform, *bytes);
  return {};
}

// Copied beside the target and renamed over it, so that the target is never half written.
Step place_binary(const sfs::path& exe, const sfs::path& target) {
  if (same_file(exe, target)) {
    out_text("INSTALL_OK: already installed at " + target.string());
    return {};
  }
  auto fail = [](const std::string& text) { return std::unexpected("INSTALL_FAIL: " + text); };
  if (!target.has_parent_path()) return fail("install target has no parent dir");
  const sfs::path parent = target.parent_path();
  std::error_code ec;
  sfs::create_directories(parent, ec);
  if (ec) return fail("create " + parent.string() + ": " + platform::error_text(ec));
  const sfs::path stage = parent / (".qel-install-" + std::to_string(::getpid()));
  sfs::copy_file(exe, stage, sfs::copy_options::overwrite_existing, ec);
  if (!ec) sfs::permissions(stage, sfs::perms(0755), ec);
  if (ec) {
    sfs::remove(stage, ec);
    return fail("stage " + stage.string() + ": " + platform::error_text(ec));
  }
  sfs::rename(stage, target, ec);
  if (ec) {
    std::error_code ignored;
    sfs::remove(stage, ignored);
    return fail("place " + target.string() + ": " + platform::error_text(ec) +
                " (is qel running from there? stop it and re-run)");
  }
  out_text("INSTALL_OK: placed " + target.string());
  return {};
}

void report_path_step(const sfs::path& install_dir, const sfs::path& target) {
  auto added = register_on_path(install_dir);
  if (!added) {
    err_text("INSTALL_PATH_SKIPPED: PATH registration failed: " + added.error());
    err_text("qel install: invoke it absolutely (" + target.string() + ") or add " + install_dir.string() +
             " to PATH yourself");
  } else if (*added) {
    out_text("qel install: registered " + install_dir.string() + " on your user PATH (takes effect in NEW terminals)");
  }
}

Step install(const std::optional<sfs::path>& dir, bool no_path, const std::optional<std::string>& expected_sha256,
             const std::optional<sfs::path>& release_json) {
  const std::string_view platform = uv::platform_key;
  QEL_TRY_VOID(check_platform(platform));
  auto exe = platform::current_exe();
  if (!exe) return std::unexpected("INSTALL_FAIL: cannot resolve the running exe: " + exe.error().text);
  QEL_TRY_VOID(check_self(*exe, platform, expected_sha256, release_json));
  const sfs::path install_dir = dir ? *dir : store::perch::home_dir() / "bin";
  const sfs::path target = install_dir / "qel";
  QEL_TRY_VOID(place_binary(*exe, target));
  // Its modules and group watcher go beside it, as the binary there would keep them.
  if (auto placed = platform::carried::place(install_dir); !placed)
    return std::unexpected("INSTALL_FAIL: " + placed.error());
  report_firewall_step(target.string());
  if (!no_path) report_path_step(install_dir, target);
  out_text("qel install: in THIS terminal invoke it as " + target.string() +
           "; to update it later, run `qel update fetch --apply` (it fetches the newest signed release and installs "
           "it)");
  return {};
}

}  // namespace

int cmd_install(const std::optional<sfs::path>& dir, bool no_path, const std::optional<std::string>& expected_sha256,
                const std::optional<sfs::path>& release_json) {
  auto done = install(dir, no_path, expected_sha256, release_json);
  if (done) return 0;
  err_text(done.error());
  return 1;
}

int verb_run(const Install& i, const Invocation&) {
  return cmd_install(i.dir, i.no_path, i.expect_sha256, i.release_json);
}

}  // namespace qel::cli
