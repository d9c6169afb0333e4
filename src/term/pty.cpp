#include "term/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/result.hpp"
#include "term/winprog.hpp"

namespace qel::term {

std::string SurfaceError::to_string() const {
  switch (kind) {
    case Kind::Open: return "failed to open a pty: " + layer_text;
    case Kind::Spawn: return "failed to spawn a child under the pty: " + layer_text;
    case Kind::Io: return "surface i/o failed: " + io.text;
    case Kind::ReaderTaken: return "the surface reader was already taken";
  }
  return {};
}

namespace pty {

platform::IoError io_error_from_text(std::string text) {
  return platform::io_error(platform::IoKind::Other, std::move(text));
}

namespace {
SurfaceError io_err(platform::IoError e) { return SurfaceError{SurfaceError::Kind::Io, {}, std::move(e)}; }
}  // namespace

qel::Result<std::unique_ptr<PtySurface>, SurfaceError> spawn_surface(
    std::string_view program, const std::vector<std::string>& args, std::uint16_t rows,
    std::uint16_t cols, const std::optional<std::string>& cwd,
    const std::map<std::string, std::string>& env) {
  ResolvedProgram rp = resolve_windows_program(program);
  platform::SpawnOptions o;
  o.program = rp.program;
  o.args = rp.leading_args;
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.cwd = cwd;
  o.env = env;
  auto pc = platform::spawn_pty(o, rows, cols);
  if (!pc) {
    return std::unexpected(SurfaceError{
        pc.error().child_started ? SurfaceError::Kind::Spawn : SurfaceError::Kind::Open,
        pc.error().error.text, {}});
  }
  auto s = std::make_unique<PtySurface>();
  int reader_fd = ::fcntl(pc->master.get(), F_DUPFD_CLOEXEC, 0);
  int writer_fd = ::fcntl(pc->master.get(), F_DUPFD_CLOEXEC, 0);
  if (reader_fd < 0 || writer_fd < 0) {
    auto e = platform::last_os_error();
    if (reader_fd >= 0) ::close(reader_fd);
    if (writer_fd >= 0) ::close(writer_fd);
    (void)pc->child.signal(SIGKILL);  // fails only when the child is gone already
    (void)pc->child.wait();
    return std::unexpected(io_err(std::move(e)));
  }
  s->pid = static_cast<std::uint32_t>(pc->child.pid());
  s->writer = std::make_shared<PtyWriter>();
  s->writer->fd = platform::Fd(writer_fd);
  s->reader = platform::Fd(reader_fd);
  s->master = std::move(pc->master);
  s->child = std::make_shared<platform::ChildProcess>(std::move(pc->child));
  s->killer = s->child;
  return s;
}

qel::Result<platform::Fd, SurfaceError> take_reader(PtySurface& s) {
  std::lock_guard g(s.reader_mu);
  if (!s.reader) return std::unexpected(SurfaceError{SurfaceError::Kind::ReaderTaken, {}, {}});
  return std::move(s.reader);
}

qel::Result<void, platform::IoError> write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // As long as a blocking write would wait. A terminal whose program is gone
        // answers the poll with a hang-up while its writes still say "try again":
        // that is the end, not a reason to write again.
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, -1) > 0 && !(p.revents & POLLOUT) && (p.revents & (POLLHUP | POLLERR | POLLNVAL)))
          return std::unexpected(platform::io_error(platform::IoKind::BrokenPipe, "the terminal hung up"));
        continue;
      }
      return std::unexpected(platform::last_os_error());
    }
    if (n == 0) return std::unexpected(platform::io_error(platform::IoKind::WriteZero, "failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

qel::Result<void, SurfaceError> write_input(PtySurface& s, std::string_view bytes) {
  std::lock_guard g(s.writer->mu);
  if (auto r = write_all(s.writer->fd.get(), bytes); !r) return std::unexpected(io_err(std::move(r.error())));
  return {};
}

qel::Result<std::size_t, SurfaceError> try_write_input(PtySurface& s, std::string_view bytes) {
  std::unique_lock g(s.writer->mu, std::try_to_lock);
  if (!g.owns_lock()) return 0;
  const int fd = s.writer->fd.get();
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || !(flags & O_NONBLOCK)) return 0;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return std::unexpected(io_err(platform::last_os_error()));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

qel::Result<void, SurfaceError> resize(PtySurface& s, const PtySize& size) {
  std::lock_guard g(s.master_mu);
  auto r = platform::set_winsize(s.master.get(), size.rows, size.cols, size.pixel_width, size.pixel_height);
  if (!r) return std::unexpected(io_err(io_error_from_text(r.error().text)));
  return {};
}

void kill_child(PtySurface& s) {
  std::lock_guard g(s.killer_mu);
  if (s.killer) (void)s.killer->signal(SIGKILL);
}

qel::Result<platform::ExitStatus, SurfaceError> wait_child(PtySurface& s) {
  std::lock_guard g(s.child_mu);
  auto r = s.child->wait();
  if (!r) return std::unexpected(io_err(r.error()));
  return *r;
}

}  // namespace pty
}  // namespace qel::term
