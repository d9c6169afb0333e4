/*
 * Turns a text into a QR picture for a terminal, in two steps that can be used apart: the text
 * becomes a matrix of dark and light modules, and the matrix becomes lines of block characters.
 * The encoding is done by libqrencode, looked up at run time once per process and kept loaded. If
 * it cannot be loaded, callers get no picture rather than an error.
 */
#include "cli/commands/subnet/qr.hpp"

#include <dlfcn.h>
#include <qrencode.h>

#include <cstddef>

namespace qel::cli {

namespace {

// The encoder is loaded when a picture is first drawn, so that the calls that never
// draw one do not map it.
struct Encoder {
  decltype(&QRcode_encodeString) encode = nullptr;
  decltype(&QRcode_free) release = nullptr;
};

const Encoder& encoder() {
  static const Encoder e = [] {
    Encoder x;
    void* h = ::dlopen("libqrencode.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!h) h = ::dlopen("libqrencode.so", RTLD_NOW | RTLD_LOCAL);
    if (!h) return x;
    x.encode = reinterpret_cast<decltype(&QRcode_encodeString)>(::dlsym(h, "QRcode_encodeString"));
    x.release = reinterpret_cast<decltype(&QRcode_free)>(::dlsym(h, "QRcode_free"));
    // Both functions or neither, so testing `encode` alone is enough for the caller.
    if (!x.encode || !x.release) x = {};
    return x;
  }();
  return e;
}

constexpr int kQuiet = 4;

}  // namespace

std::optional<QrMatrix> qr_matrix(std::string_view text) {
  const Encoder& e = encoder();
  if (!e.encode) return std::nullopt;
  std::string s(text);
  // The encoder takes a C string and would stop at the first NUL, drawing only part of the text.
  if (s.find('\0') != std::string::npos) return std::nullopt;
  // Version 0 lets the encoder pick the smallest version; case-sensitive, with
  // automatic mode selection.
  QRcode* q = e.encode(s.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (!q) return std::nullopt;
  QrMatrix m(static_cast<std::size_t>(q->width), std::vector<bool>(static_cast<std::size_t>(q->width)));
  // The lowest bit of each byte says whether the module is dark; the other bits are dropped.
  for (int y = 0; y < q->width; ++y)
    for (int x = 0; x < q->width; ++x) m[y][x] = (q->data[y * q->width + x] & 1) != 0;
  e.release(q);
  return m;
}

std::string qr_picture(const QrMatrix& m) {
  const int n = static_cast<int>(m.size());
  const int side = n + 2 * kQuiet;
  auto dark = [&](int row, int col) {
    int y = row - kQuiet, x = col - kQuiet;
    return y >= 0 && y < n && x >= 0 && x < n && m[y][x];
  };
  std::string out;
  // A matrix of 21 modules has 29 rows with its margins, which makes 15 lines; the last has no
  // lower row, and that half counts as light.
  for (int row = 0; row < side; row += 2) {
    if (row > 0) out += '\n';
    for (int col = 0; col < side; ++col) {
      bool up = dark(row, col), down = row + 1 < side && dark(row + 1, col);
      if (up && down)
        out += "\u2588";
      else if (up)
        out += "\u2580";
      else if (down)
        out += "\u2584";
      else
        out += ' ';
    }
  }
  return out;
}

std::optional<std::string> render_qr(std::string_view text) {
  auto m = qr_matrix(text);
  if (!m) return std::nullopt;
  return qr_picture(*m);
}

}  // namespace qel::cli
