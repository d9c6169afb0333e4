// A QR picture of a text drawn with block characters, for the subnet key displays.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::cli {

// Dark modules of a square QR matrix, row by row.
using QrMatrix = std::vector<std::vector<bool>>;

// The matrix of `text` at error-correction level M in the smallest version that holds
// it; none when it fits no version (or the encoder cannot be loaded).
std::optional<QrMatrix> qr_matrix(std::string_view text);

// Two module rows per line with a quiet zone of 4: "█" both dark, "▀" upper only, "▄"
// lower only, a space neither; lines joined by line feeds, none after the last.
std::string qr_picture(const QrMatrix& m);

// qr_picture of qr_matrix(text).
std::optional<std::string> render_qr(std::string_view text);

}  // namespace qel::cli
