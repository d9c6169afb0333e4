// A program running in a pseudo-terminal: input, output, size, kill and wait.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.hpp"
#include "platform/io_error.hpp"
#include "platform/proc/process.hpp"
#include "platform/result.hpp"

namespace qel::term {

struct SurfaceError {
  enum class Kind { Open, Spawn, Io, ReaderTaken } kind;
  std::string layer_text;        // Open, Spawn
  platform::IoError io;          // Io
  std::string to_string() const;  // "failed to open a pty: ..." and the rest
};

struct PtySize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
  std::uint16_t pixel_width = 0;
  std::uint16_t pixel_height = 0;
};

// The input side, shared by writers of input and of cursor reports.
struct PtyWriter {
  std::mutex mu;
  platform::Fd fd;
  bool poisoned = false;  // an earlier holder failed mid-write
};

// Each part has its own lock and every operation takes exactly one, so kill can run
// while another thread sits in wait.
struct PtySurface {
  std::optional<std::uint32_t> pid;
  std::shared_ptr<PtyWriter> writer;
  std::mutex master_mu;
  platform::Fd master;
  std::mutex child_mu;   // held for the whole wait
  std::shared_ptr<platform::ChildProcess> child;
  std::mutex killer_mu;
  std::shared_ptr<platform::ChildProcess> killer;  // same child; signals via pidfd
  std::mutex reader_mu;
  platform::Fd reader;   // its own descriptor, moved out once by take_reader
};

namespace pty {

qel::Result<std::unique_ptr<PtySurface>, SurfaceError> spawn_surface(
    std::string_view program, const std::vector<std::string>& args, std::uint16_t rows,
    std::uint16_t cols, const std::optional<std::string>& cwd,
    const std::map<std::string, std::string>& env);
qel::Result<platform::Fd, SurfaceError> take_reader(PtySurface& s);
qel::Result<void, SurfaceError> write_input(PtySurface& s, std::string_view bytes);
// As much of `bytes` as the terminal takes at once, never waiting: 0 while another
// writer holds the input side or the descriptor is not yet non-blocking.
qel::Result<std::size_t, SurfaceError> try_write_input(PtySurface& s, std::string_view bytes);
// Writes all of `bytes` to `fd`, waiting for room whenever the terminal takes none:
// the descriptor shares its open file with the non-blocking output reader.
qel::Result<void, platform::IoError> write_all(int fd, std::string_view bytes);
qel::Result<void, SurfaceError> resize(PtySurface& s, const PtySize& size);
void kill_child(PtySurface& s);  // always succeeds; already exited is fine
qel::Result<platform::ExitStatus, SurfaceError> wait_child(PtySurface& s);
platform::IoError io_error_from_text(std::string text);

}  // namespace pty

}  // namespace qel::term
