#include "client/release_archive.hpp"

#include <system_error>

#include "platform/io_error.hpp"
#include "proto/text.hpp"

namespace qel::client::archive {

namespace sfs = std::filesystem;
using K = UnpackError::Kind;

namespace {

UnpackError refused(std::string text) { return UnpackError{K::Refused, std::move(text), std::nullopt}; }

qel::Result<runtime::BoundedOutput, UnpackError> run_tar(std::string_view tmpl, const Path& archive, const Path& dir,
                                                         runtime::Budget budget) {
  auto r = runtime::invoke_bounded(tmpl, {{"archive", archive.string()}, {"dest", dir.string()}}, budget);
  if (!r) return std::unexpected(UnpackError{K::Invoke, r.error().text(), std::nullopt});
  if (r->code() != 0u)
    return std::unexpected(UnpackError{K::Exit, std::string(proto::text::trim(r->stderr_text)), r->code()});
  return std::move(*r);
}

// A stored name that would land outside the directory were tar not to strip it.
bool climbs(std::string_view name) {
  if (name.starts_with('/')) return true;
  std::size_t start = 0;
  for (;;) {
    const auto slash = name.find('/', start);
    if (name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start) == "..")
      return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

// The C-quoted text that starts at `at` (on its opening quote), still quoted inside:
// the escapes only stand for unprintable bytes, quotes and backslashes, never for '/'
// or '.', so the checks below read it as it is.
std::optional<std::string_view> quoted_at(std::string_view line, std::size_t at) {
  if (at >= line.size() || line[at] != '"') return std::nullopt;
  for (std::size_t i = at + 1; i < line.size(); ++i) {
    if (line[i] == '\\') {
      ++i;
    } else if (line[i] == '"') {
      return line.substr(at + 1, i - at - 1);
    }
  }
  return std::nullopt;
}

// One line of the verbose listing: type letter, owner, size, date, then the quoted
// name and, for links, " link to " or " -> " and the quoted target.
std::optional<std::string> refuse_member(std::string_view line) {
  const auto open = line.find('"');
  auto name = quoted_at(line, open);
  if (line.empty() || !name) return "unreadable listing line: " + std::string(line);
  if (climbs(*name)) return "entry " + std::string(*name) + " climbs outside the archive";
  const auto rest = line.substr(open + name->size() + 2);
  if (line[0] == 'h') {
    constexpr std::string_view sep = " link to ";
    auto target = rest.starts_with(sep) ? quoted_at(rest, sep.size()) : std::nullopt;
    if (!target) return "unreadable listing line: " + std::string(line);
    if (climbs(*target))
      return "entry " + std::string(*name) + " is a hard link outside the archive (" + std::string(*target) + ")";
  } else if (line[0] == 'l') {
    constexpr std::string_view sep = " -> ";
    auto target = rest.starts_with(sep) ? quoted_at(rest, sep.size()) : std::nullopt;
    if (!target) return "unreadable listing line: " + std::string(line);
    const Path inside = (Path(std::string(*name)).parent_path() / std::string(*target)).lexically_normal();
    if (target->starts_with('/') || inside.empty() || *inside.begin() == "..")
      return "entry " + std::string(*name) + " links outside the archive (" + std::string(*target) + ")";
  }
  return std::nullopt;
}

// After unpacking: every link resolved for real (chains included) stays inside, and
// nothing is a device, pipe or socket.
std::optional<std::string> escaping_entry(const Path& root) {
  std::error_code ec;
  const Path base = sfs::canonical(root, ec);
  if (ec) return "cannot resolve " + root.string() + ": " + platform::error_text(ec);
  sfs::recursive_directory_iterator it(root, sfs::directory_options::none, ec);
  if (ec) return "cannot list " + root.string() + ": " + platform::error_text(ec);
  for (; it != sfs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return "cannot list " + root.string() + ": " + platform::error_text(ec);
    const Path& p = it->path();
    const Path rel = p.lexically_relative(root);
    const auto st = it->symlink_status(ec);
    if (ec) return "cannot read " + rel.string() + ": " + platform::error_text(ec);
    if (sfs::is_symlink(st)) {
      const Path target = sfs::read_symlink(p, ec);
      if (ec) return "cannot read link " + rel.string() + ": " + platform::error_text(ec);
      const Path resolved = sfs::weakly_canonical(p, ec);
      const Path within = ec ? Path() : resolved.lexically_relative(base);
      if (ec || within.empty() || *within.begin() == "..")
        return "entry " + rel.string() + " links outside the archive (" + target.string() + ")";
      continue;
    }
    if (!sfs::is_directory(st) && !sfs::is_regular_file(st))
      return "entry " + rel.string() + " is not a file, directory or link";
  }
  return std::nullopt;
}

}  // namespace

qel::Result<void, UnpackError> unpack(const Path& archive, const Path& dir, runtime::Budget budget) {
  // -P lists names and link targets as stored, before tar would strip a leading "/"
  // or "../"; C quoting keeps a name with spaces or line feeds on one line.
  QEL_TRY(listed, run_tar("tar -tvPf \"{archive}\" --quoting-style=c --numeric-owner", archive, dir, budget));
  std::string_view names = listed.stdout_text;
  while (!names.empty()) {
    const auto end = names.find('\n');
    const auto line = names.substr(0, end);
    if (!line.empty())
      if (auto bad = refuse_member(line)) return std::unexpected(refused(*bad));
    if (end == std::string_view::npos) break;
    names.remove_prefix(end + 1);
  }
  QEL_TRY_VOID(run_tar("tar --no-same-owner --no-same-permissions -xf \"{archive}\" -C \"{dest}\"", archive, dir,
                       budget));
  if (auto bad = escaping_entry(dir)) return std::unexpected(refused(*bad));
  return {};
}

}  // namespace qel::client::archive
