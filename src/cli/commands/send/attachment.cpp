/*
 * Turns the paths typed for a send into links served by the daemon, in three steps the caller runs
 * in order. The paths are first made absolute and checked on disk, then each is registered with
 * the daemon over its seed socket, and the resulting references are written as one JSON value for
 * the message. The steps share no state: each takes the previous one's result, and the two that
 * can fail stop at the first failure with a printable line.
 */
#include "cli/commands/send/attachment.hpp"

#include "cli/route/docs_origin.hpp"
#include "platform/result.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "client/daemon_control.hpp"
#include "client/pipe_names.hpp"
#include "client/serve_host.hpp"
#include "proto/json_codec.hpp"

namespace qel::cli {

namespace serve = wire::serve;

// Works on the text alone and never looks at the disk: "/a/./b//../c" keeps a and b, drops b at
// "..", then adds c, giving "/a/c".
std::string normalize_lexically(std::string_view absolute) {
  // These are views into the argument, so the result is joined into a string of its own before
  // returning.
  std::vector<std::string_view> kept;
  std::size_t i = 0;
  while (i < absolute.size()) {
    while (i < absolute.size() && absolute[i] == '/') ++i;
    std::size_t j = i;
    while (j < absolute.size() && absolute[j] != '/') ++j;
    std::string_view c = absolute.substr(i, j - i);
    // A trailing slash leaves an empty last component, which is dropped just as "." is.
    if (c.empty() || c == ".") {
    } else if (c == "..") {
      if (!kept.empty()) kept.pop_back();
    } else {
      kept.push_back(c);
    }
    i = j;
  }
  std::string out;
  for (auto c : kept) {
    out += '/';
    out += c;
  }
  return out.empty() ? std::string("/") : out;
}

qel::Result<std::vector<std::string>, std::string> snapshot_attachment(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& typed : paths) {
    const std::string head = "ATTACHMENT_REFUSED:" + typed + ": ";
    if (typed.empty()) return std::unexpected(head + "cannot make an empty path absolute");
    std::string abs = typed;
    if (typed.front() != '/') {
      std::error_code ec;
      auto cwd = std::filesystem::current_path(ec);
      if (ec) return std::unexpected(head + platform::from_errno(ec.value()).text);
      abs = cwd.string() + "/" + typed;
    }
    // Since ".." is resolved as text, "link/../f" becomes "f" beside the link, even where the link
    // leads to another directory.
    std::string norm = normalize_lexically(abs);
    struct stat st {};
    // lstat does not follow a link in the last component, so a link to a regular file is refused
    // too. Links among the parent directories are still followed.
    if (::lstat(norm.c_str(), &st) != 0)
      return std::unexpected(head + platform::from_errno(errno).text + " (nothing was sent)");
    // Only a regular file: a directory, a link or a FIFO is never snapshotted.
    if (!S_ISREG(st.st_mode)) return std::unexpected(head + "an attachment must be a regular file (nothing was sent)");
    out.push_back(std::move(norm));
  }
  return out;
}

qel::Result<std::vector<AttachmentRef>, std::string> register_attachment(const std::vector<std::string>& paths,
                                                                           std::uint64_t ttl_ms,
                                                                           std::optional<std::string> origin,
                                                                           std::optional<std::string> audience) {
  std::vector<AttachmentRef> refs;
  // Without attachments the daemon is neither started nor asked for an address.
  if (paths.empty()) return refs;
  if (auto up = client::ensure_running(); !up) return std::unexpected("ATTACHMENT_DAEMON_ERROR: " + up.error());
  auto where = docs_origin();
  if (!where) {
    // An attachment goes as this node's address of the file: without one nothing goes.
    if (auto unbound = docs_listener_unbound())
      return std::unexpected("ATTACHMENT_NO_LOCAL_ADDRESS: nothing was sent — an attachment goes as this node's "
                             "address of the file, and this node gives none: " +
                             docs_listener_remedy(*unbound) + "; or send the message without --attachment");
    return std::unexpected(where.error() + " (nothing was sent)");
  }
  const std::string seed = client::seed_socket_name();
  for (const auto& path : paths) {
    serve::req::Attach a;
    a.path = path;
    a.origin = origin;
    a.ttl_ms = ttl_ms;
    a.audience = audience;
    auto answer = client::servehost::serve_request(seed, serve::ServeRequest{a});
    if (!answer) return std::unexpected("ATTACHMENT_CONTROL_ERROR:" + path + ": " + answer.error().text);
    // The pointer looks into this round's answer, so what the reference needs is copied out before
    // the next request.
    if (auto* got = std::get_if<serve::res::Attached>(&answer->v)) {
      refs.push_back(AttachmentRef{got->entry.served_name,
                                   store::serving::entry_url_path(where->label, where->port, got->entry), got->bytes});
    } else if (auto* no = std::get_if<serve::res::Refused>(&answer->v)) {
      // Same prefix as a refusal by snapshot_attachment, but the path named here is the one passed
      // in, which from a send is the normalized one.
      return std::unexpected("ATTACHMENT_REFUSED:" + path + ": " + no->error);
    } else {
      return std::unexpected("ATTACHMENT_UNEXPECTED_REPLY:" + path +
                             ": the daemon answered something other than an attachment");
    }
  }
  return refs;
}

// None, rather than an empty array, lets the sender leave the attribute out; a plain body with no
// other attributes then stays plain text.
std::optional<std::string> attachment_links(const std::vector<AttachmentRef>& refs) {
  if (refs.empty()) return std::nullopt;
  return proto::store_json::to_compact(refs);
}

}  // namespace qel::cli
