/*
 * Builds the launcher script for an endpoint and writes it into a directory. An existing file is
 * read first, and only one with a current or old marker near its top is overwritten; anything else
 * is refused and left as it is. The markers found before the write also decide whether the outcome
 * is reported as updated or upgraded.
 */
#include "cli/picker/shortcut_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fd.hpp"

namespace qel::cli::picker {

namespace {

namespace fs = std::filesystem;

bool plain_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '_';
}

// Which markers the first three lines carry.
struct LauncherMarkers {
  bool current = false;
  bool old = false;
};
// Stops after three lines, so a marker quoted further down in a stranger's script does not count.
// The body written below puts it on the second line, after the interpreter line, and has to keep
// it within this reach.
LauncherMarkers launcher_markers(std::string_view text) {
  LauncherMarkers m;
  for (int line = 0; line < 3 && !text.empty(); ++line) {
    auto nl = text.find('\n');
    std::string_view l = text.substr(0, nl);
    if (l.find(kShortcutMarker) != std::string_view::npos) m.current = true;
    else if (l.find(kShortcutMarkerOld) != std::string_view::npos) m.old = true;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return m;
}

// A file that cannot be opened, a symbolic link included, reads as empty text. That carries no
// marker, so the caller refuses it. Reading stops soon after 64 KiB, as the markers sit at the
// top.
std::string read_launcher(const fs::path& p) {
  std::string out;
  platform::Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0 || out.size() > (1u << 16)) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::string shortcut_file_name(std::string_view prefix, std::string_view endpoint_id) {
  return std::string(prefix) + "-" + std::string(endpoint_id) + ".sh";
}

std::string quote_shortcut_id(std::string_view id) {
  bool plain = !id.empty();
  for (char c : id) plain = plain && plain_id_char(c);
  if (plain) return std::string(id);
  // A single quote cannot be escaped within single quotes, so each one closes the quoting, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  std::string q = "'";
  for (char c : id) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

ShortcutOutcome write_endpoint_shortcut(const fs::path& dir, std::string_view prefix, std::string_view id) {
  const std::string name = std::string(prefix) + "-" + std::string(id);
  ShortcutOutcome out;
  out.path = dir / (name + ".sh");
  std::error_code ec;
  // Looks at the link itself and not its target, so a dangling link counts as existing and is
  // refused.
  const bool existed = fs::exists(fs::symlink_status(out.path, ec));
  LauncherMarkers before;
  if (existed) {
    before = launcher_markers(read_launcher(out.path));
    if (!before.current && !before.old) {
      out.kind = ShortcutOutcome::Kind::Refused;
      return out;
    }
  }
  const std::string body = "#!/bin/sh\n# " + std::string(kShortcutMarker) + "\n# " + name + ": take me to the `" +
                           std::string(id) + "` endpoint, whatever state it is in.\n# run it from the project dir:  ./" +
                           name + ".sh\nexec qel go " + quote_shortcut_id(id) + " \"$@\"\n";
  // Never through a link: the file written is the one that was read.
  platform::Fd fd(::open(out.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755));
  auto fail = [&](int err) {
    out.kind = ShortcutOutcome::Kind::WriteFailed;
    out.error = std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
    return out;
  };
  if (!fd.valid()) return fail(errno);
  std::string_view rest = body;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so EIO stands in for it.
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  (void)::fchmod(fd.get(), 0755);
  if (!existed) out.kind = ShortcutOutcome::Kind::Created;
  else if (before.old && !before.current) out.kind = ShortcutOutcome::Kind::Upgraded;
  else out.kind = ShortcutOutcome::Kind::Updated;
  return out;
}

}  // namespace qel::cli::picker
