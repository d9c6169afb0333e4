/*
 * Downloads a served file through the local daemon and puts it in place in one step. The url is
 * reduced to a node and a path, a destination is chosen, and the request goes to the daemon on
 * loopback. A 200 body streams into a FetchedFile, which writes a temporary beside the destination
 * and renames it on commit; destroying it without a commit removes the temporary. Other replies
 * are kept only as text for the failure message.
 */
#include "cli/commands/fetch_install/fetch_url.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "cli/core/commands.hpp"
#include "cli/core/output.hpp"
#include "cli/route/daemon_ensure.hpp"
#include "cli/route/docs_origin.hpp"
#include "client/http/http_client.hpp"
#include "platform/utf8.hpp"
#include "proto/text.hpp"

namespace qel::cli {

namespace fs = std::filesystem;
using platform::IoError;

namespace {

constexpr std::size_t kPiece = 8192;
constexpr std::size_t kMessageBodyCap = 64 * 1024;  // what a refusal or failure line quotes at most

// Returns the digit's value, or -1 for a character that is not hexadecimal, which percent_decode
// tests for before combining two digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes each escape to one byte. For "%41" the digits are 4 and 1, giving 4 * 16 + 1 = 65, the
// letter A, and i moves to the last digit so that the loop resumes after it.
qel::Result<std::string, std::string> percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two more characters, counted as characters rather than bytes.
    std::size_t a = i + 1;
    if (a >= s.size()) return std::unexpected("FETCH_URL_INVALID: truncated escape in " + std::string(s));
    // Steps over a whole UTF-8 character. In "%é", which is 3 bytes, a is 1 and b becomes 3, so
    // the escape is reported as truncated; stepping one byte would land inside the é.
    std::size_t b = a + platform::utf8::decode_utf8(s, a).len;
    if (b >= s.size()) return std::unexpected("FETCH_URL_INVALID: truncated escape in " + std::string(s));
    int hi = hex_digit(s[a]), lo = hex_digit(s[b]);
    if (hi < 0 || lo < 0) return std::unexpected("FETCH_URL_INVALID: bad escape in " + std::string(s));
    out += static_cast<char>(hi * 16 + lo);
    i = b;
  }
  // Checked after decoding because escapes can produce any byte: "%ff" is plain ASCII as input but
  // decodes to a byte that is not valid UTF-8.
  if (!platform::utf8::is_valid_utf8(out)) return std::unexpected("FETCH_URL_INVALID: " + std::string(s) + " is not UTF-8");
  return out;
}

// Combined with the process id to keep temporary names apart. A clock set before 1970 gives 0
// instead of wrapping to a huge number.
std::uint64_t epoch_nanos() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

// The body of a refusal or failure, as text and trimmed.
std::string trimmed(const std::string& body) { return std::string(proto::text::trim(body)); }

}  // namespace

qel::Result<FetchTarget, std::string> reduce_fetch_url(std::string_view url) {
  const std::string u(proto::text::trim(url));
  if (u.empty()) return std::unexpected(std::string("FETCH_URL_INVALID: an empty url names nothing"));
  std::string_view path = u;
  if (auto sep = u.find("://"); sep != std::string::npos) {
    const std::string scheme = u.substr(0, sep);
    const std::string low = proto::text::ascii_lower(scheme);
    if (low != "http" && low != "https") return std::unexpected("FETCH_URL_INVALID: unsupported scheme " + scheme);
    std::string_view rest = std::string_view(u).substr(sep + 3);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos)
      return std::unexpected("FETCH_URL_INVALID: " + u + " names a host but no node-prefixed path");
    path = rest.substr(slash);  // host and port dropped
  }
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // The query and fragment are cut before the node is split off, so a slash inside a query is not
  // mistaken for the start of a path.
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  auto slash = path.find('/');
  if (slash == std::string_view::npos)
    return std::unexpected("FETCH_URL_INVALID: " + u + " carries a node but no path below it (want <node>/f/<name>)");
  std::string_view node = path.substr(0, slash), below = path.substr(slash + 1);
  if (node.empty() || below.empty())
    return std::unexpected("FETCH_URL_INVALID: " + u + " is not a node-prefixed path (want <node>/f/<name>)");
  return FetchTarget{proto::text::ascii_lower(node), "/" + std::string(below)};
}

// A given destination is returned unchanged. Otherwise the last non-empty segment names a file in
// the current directory.
qel::Result<fs::path, std::string> fetch_destination(std::string_view path, const std::optional<fs::path>& dest) {
  if (dest) return *dest;
  std::string_view seg;
  std::size_t end = path.size();
  // Walks backwards past trailing slashes. For "/f/a.txt/" the first pass finds an empty segment
  // and sets end to 8; the second finds start 3 and takes "a.txt".
  while (end > 0) {
    std::size_t start = path.rfind('/', end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    if (start < end) {
      seg = path.substr(start, end - start);
      break;
    }
    end = start == 0 ? 0 : start - 1;
  }
  if (seg.empty())
    return std::unexpected("FETCH_DEST_UNKNOWN: " + std::string(path) + " has no final segment to name a file after");
  // Decoding comes after the split, so an encoded slash cannot add a directory: "a%2Fb" decodes to
  // "a/b" and is refused by the check below.
  auto name = percent_decode(seg);
  if (!name) return std::unexpected(name.error());
  // A NUL would cut the name short at the system call: it names no file either.
  if (*name == "." || *name == ".." || name->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    return std::unexpected("FETCH_DEST_UNKNOWN: " + std::string(seg) +
                           " does not name a file; pass a destination explicitly");
  return fs::path(*name);
}

FetchedFile::FetchedFile(fs::path dest, fs::path temp, platform::Fd fd)
    : dest_(std::move(dest)), temp_(std::move(temp)), fd_(std::move(fd)) {}

// Marks the source as done, so its destructor does not delete the temporary that the new object
// now owns.
FetchedFile::FetchedFile(FetchedFile&& o) noexcept
    : dest_(std::move(o.dest_)), temp_(std::move(o.temp_)), fd_(std::move(o.fd_)), done_(std::exchange(o.done_, true)) {}

FetchedFile::~FetchedFile() { discard(); }

// Can be called repeatedly: a failed write discards at once, and the destructor's later call then
// does nothing.
void FetchedFile::discard() {
  if (done_) return;
  done_ = true;
  fd_.reset();
  std::error_code ec;
  fs::remove(temp_, ec);  // a failure to remove is ignored
}

// The temporary is created in the destination's own directory, so the rename in commit stays
// within one directory. Missing parent directories are created first.
qel::Result<FetchedFile, IoError> FetchedFile::open(const fs::path& dest) {
  fs::path dir = dest.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(platform::from_errno(ec.value()));
  std::string name = dest.filename().string();
  // The fallback affects only the temporary's name; the destination keeps its own.
  if (name.empty() || !platform::utf8::is_valid_utf8(name)) name = "download";
  const fs::path temp =
      dir / ("." + name + ".qel-fetch-" + std::to_string(::getpid()) + "-" + std::to_string(epoch_nanos()));
  int fd;
  do {
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(platform::from_errno(errno));
  return FetchedFile(dest, temp, platform::Fd(fd));
}

// The system call may accept only part of a piece, so the loop drops what was written and goes on.
// After an error the temporary is gone and the object must not be written to again.
qel::Result<void, IoError> FetchedFile::write(std::string_view piece) {
  while (!piece.empty()) {
    ssize_t n = ::write(fd_.get(), piece.data(), std::min(piece.size(), kPiece));
    if (n < 0) {
      if (errno == EINTR) continue;
      IoError e = platform::from_errno(errno);
      discard();
      return std::unexpected(std::move(e));
    }
    // Treated as an error because retrying without progress could loop forever.
    if (n == 0) {
      discard();
      return std::unexpected(platform::io_error(platform::IoKind::WriteZero, "failed to write whole buffer"));
    }
    piece.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The order matters: the data is synced first and the rename comes last, so the destination name
// does not point at a partly written file. A failure at either step removes the temporary and
// leaves the destination as it was.
qel::Result<void, IoError> FetchedFile::commit() {
  auto fail = [&](int err) -> qel::Result<void, IoError> {
    IoError e = platform::from_errno(err);
    discard();
    return std::unexpected(std::move(e));
  };
  while (::fsync(fd_.get()) != 0)
    if (errno != EINTR) return fail(errno);
  fd_.reset();
  if (::rename(temp_.c_str(), dest_.c_str()) != 0) return fail(errno);
  // Set only once the rename has succeeded; from then on the destructor has nothing to remove.
  done_ = true;
  return {};
}

// Writes a body already held in memory by the same route. An early return on a failed write leaves
// no temporary behind.
qel::Result<void, IoError> write_fetched_file(const fs::path& dest, std::string_view body) {
  auto file = FetchedFile::open(dest);
  if (!file) return std::unexpected(file.error());
  for (std::size_t at = 0; at < body.size(); at += kPiece)
    if (auto w = file->write(body.substr(at, kPiece)); !w) return w;
  return file->commit();
}

int fetch_url(const Fetch& f) {
  auto fail = [](const std::string& message, int code = 1) {
    proto::oneline::emit_lines(message);  // a reply body keeps its line breaks
    return code;
  };
  // The url, the destination and the overwrite rule are checked before the daemon is brought up,
  // so a mistaken command line costs no network work.
  auto target = reduce_fetch_url(f.url);
  if (!target) return fail(target.error());
  auto dest = fetch_destination(target->path, f.dest);
  if (!dest) return fail(dest.error());
  std::error_code ec;
  if (!f.force && fs::exists(fs::status(*dest, ec)))
    return fail("FETCH_DEST_EXISTS: " + dest->string() + " (pass --force to overwrite)");

  if (auto up = ensure_daemon(); !up) return fail("FETCH_DAEMON_ERROR: " + up.error());
  auto origin = docs_origin();
  if (!origin) return fail(origin.error());
  // The host typed by the user plays no part here. The path already begins with a slash, so none
  // is added after the node.
  const std::string url = "http://127.0.0.1:" + std::to_string(origin->port) + "/" + target->node + target->path;

  // A 200 body goes straight into the destination's temporary; any other body is kept
  // (capped) for the message.
  std::optional<FetchedFile> file;
  // The sink can only answer true or false, so the reason for a local failure is kept here for use
  // after the transfer.
  std::optional<IoError> write_error;
  std::string other;
  auto sink = [&](long status, std::string_view piece) {
    if (status != 200) {
      if (other.size() < kMessageBodyCap) other.append(piece.substr(0, kMessageBodyCap - other.size()));
      return true;
    }
    // Opened on the first piece of a 200 body, so a refused or unreachable request creates neither
    // a temporary nor directories.
    if (!file) {
      auto opened = FetchedFile::open(*dest);
      if (!opened) {
        write_error = opened.error();
        return false;
      }
      file.emplace(std::move(*opened));
    }
    if (auto w = file->write(piece); !w) {
      write_error = w.error();
      return false;
    }
    return true;
  };
  auto status = client::http::get_streamed(url, sink);
  // Tested before the transfer's own status, so a local write failure is not reported as a network
  // one.
  if (write_error) return fail("FETCH_WRITE_ERROR: " + dest->string() + ": " + write_error->text);
  // If the transfer broke off midway, the FetchedFile is destroyed on return and takes its partial
  // temporary with it.
  if (!status) {
    if (status.error().kind == client::http::HttpError::Kind::Client)
      return fail("FETCH_CLIENT_ERROR: " + status.error().text);
    return fail("FETCH_UNREACHABLE: " + url + ": " + status.error().text);
  }
  if (*status == 200) {
    if (!file) {  // an empty body still makes the file
      auto opened = FetchedFile::open(*dest);
      if (!opened) return fail("FETCH_WRITE_ERROR: " + dest->string() + ": " + opened.error().text);
      file.emplace(std::move(*opened));
    }
    // The path is printed only after the commit, so a path on stdout means the file is in place.
    if (auto c = file->commit(); !c) return fail("FETCH_WRITE_ERROR: " + dest->string() + ": " + c.error().text);
    print_stdout(dest->string() + "\n");
    return 0;
  }
  const std::string body = trimmed(other);
  // A refusal is the owner's decision and gets its own exit code, 3, so that scripts can tell it
  // from failures worth retrying.
  if (*status == 403)
    return fail("FETCH_REFUSED: " + url + ": " + (body.empty() ? std::string("the owner refused this request") : body),
                3);
  return fail("FETCH_FAILED: " + url + ": HTTP " + std::to_string(*status) + ": " + body);
}

}  // namespace qel::cli
