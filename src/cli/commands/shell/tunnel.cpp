// `qel shell tunnel`: the shell's opaque byte tunnel.
#include "platform/term_raw.hpp"
#include "cli/commands/shell/defs_shell.hpp"
#include "cli/commands/shell/shell_args.hpp"
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/commands/shell/shell_frame.hpp"
#include "client/pipe_names.hpp"
#include "client/shell/shell_actions.hpp"
#include "client/shell/shell_channel.hpp"
#include "client/shell/tunnel_client.hpp"
#include "store/perch/perch.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<ShellTunnel>& verb_form(std::type_identity<ShellTunnel>) {
  static const auto f = argparse::form<ShellTunnel>(
      argparse::cmd("tunnel").about(
          "Use the shell's opaque byte TUNNEL: a held, reliable-ordered QUIC stream the channel taxonomy never "
          "reinterprets (first consumer: USB/IP URB traffic). `send` pipes raw stdin bytes into the tunnel; "
          "`recv` drains buffered bytes to stdout. The shell opts in via `[shell.tunnel]`; the tunnel lives "
          "for the link (a link-break closes it). Poll-drained at the surface"),
      {
          shell::shell_ref<ShellTunnel>("Canonical id or alias"),
          Arg::pos("direction", 2, &ShellTunnel::direction)
              .required()
              .help("`send` (raw stdin → tunnel) or `recv` (tunnel → raw stdout)"),
          shell::owner<ShellTunnel>(),
      });
  return f;
}

namespace {

// All of standard input, or the read error's text.
qel::Result<std::string, std::string> read_all_stdin() {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return data;
    } else if (errno != EINTR) {
      return std::unexpected(std::string(std::strerror(errno)));
    }
  }
}

// A failed write is ignored: the count line still says what arrived.
void write_all_stdout(std::string_view bytes) { (void)platform::term::write_all(1, bytes); }

}  // namespace

int verb_run(const ShellTunnel& a, const Invocation&) {
  using shell::line;
  int code = 1;
  auto owner_r =
      shell::resolve_owner(a.owner, "NO_SELF: shell tunnel needs an owner (--owner <id> or $VUN_SESSION_ID)", code);
  if (!owner_r) return code;
  const std::string& owner = *owner_r;
  const std::string& ref = a.shell_ref;
  if (auto d = client::shellhost::daemon_autostart(); !d) {
    line("SHELL_TUNNEL_FAIL: daemon start: " + d.error());
    return 1;
  }
  auto stream = client::shelllink::resolve_tunnel(store::perch::vunery_dir(), owner, ref);
  if (!stream) {
    line("SHELL_TUNNEL_FAIL:" + ref + ": " + stream.error());
    return 1;
  }
  if (!*stream) {
    line("NO_TUNNEL:" + ref + ": no live tunnel for " + owner + " (offline, or the shell declares no [shell.tunnel])");
    return 1;
  }
  const auto pipe = client::tunnel_socket_name();
  if (a.direction == "send") {
    auto data = read_all_stdin();
    if (!data) {
      line("SHELL_TUNNEL_FAIL:" + ref + ": stdin read: " + data.error());
      return 1;
    }
    if (auto s = client::tunnelhub::tunnel_send(pipe, **stream, *data, false); !s) {
      line("SHELL_TUNNEL_FAIL:" + ref + ": send: " + s.error().text);
      return 1;
    }
    line("TUNNEL_SENT:" + ref + " bytes=" + std::to_string(data->size()));
    return 0;
  }
  if (a.direction == "recv") {
    auto got = client::tunnelhub::tunnel_recv(pipe, **stream);
    if (!got) {
      line("SHELL_TUNNEL_FAIL:" + ref + ": recv: " + got.error().text);
      return 1;
    }
    write_all_stdout(got->bytes);
    line("TUNNEL_RECV:" + ref + " bytes=" + std::to_string(got->bytes.size()) + (got->finished ? " (eof)" : ""));
    return 0;
  }
  line("USAGE: shell tunnel <ref> <send|recv> (got '" + a.direction + "')");
  return 2;
}

}  // namespace qel::cli
