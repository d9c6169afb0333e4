#include "cli/attach/attach_ceremony.hpp"
#include "crypto/hex.hpp"

#include <algorithm>
#include <limits>

#include "cli/core/output.hpp"
#include "cli/route/roster_snap.hpp"
#include "platform/result.hpp"
#include "platform/seal_authenticator.hpp"
#include "store/identity/node_key.hpp"
#include "wire/codec/codec_util.hpp"

namespace qel::cli::rc {

namespace {

std::size_t content_rows_max(std::uint16_t rows) {
  long h = static_cast<long>(rows / 2) - 4;
  return static_cast<std::size_t>(std::max(h, 1L));
}

// Splits valid UTF-8 into scalar values (as byte strings).
std::vector<std::string> scalars(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    len = std::min(len, s.size() - i);
    out.emplace_back(s.substr(i, len));
    i += len;
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  return crypto::hex::lower({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

}  // namespace

platform::term::WinSize panel_size() {
  return platform::term::window_size().value_or(platform::term::WinSize{24, 80});
}

std::vector<std::string> wrap_panel_text(std::string_view content, std::uint16_t cols) {
  std::string text = wire::clean_text(content);
  std::size_t width = std::max<std::size_t>(cols, 1);
  std::vector<std::string> rows;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    std::string piece = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    while (!piece.empty() && piece.back() == '\r') piece.pop_back();
    // The content comes from the node that hosts the session: its rows are shown, and
    // wrapped by what is shown.
    piece = shown_text(piece);
    if (piece.empty()) {
      rows.emplace_back();
    } else {
      auto sc = scalars(piece);
      for (std::size_t i = 0; i < sc.size(); i += width) {
        std::string row;
        for (std::size_t j = i; j < std::min(sc.size(), i + width); ++j) row += sc[j];
        rows.push_back(std::move(row));
      }
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return rows;
}

void panel_row(std::string& buf, std::size_t row, std::string_view text, bool highlight) {
  buf += "\x1b[" + std::to_string(row) + ";1H\x1b[2K";
  if (highlight) buf += "\x1b[7;36m";
  buf += shown_text(text);
  if (highlight) buf += "\x1b[0m";
}

std::string paint_ceremony_panel(const CeremonyView& v, std::uint16_t rows, std::uint16_t cols) {
  auto lines = wrap_panel_text(v.content, cols);
  std::size_t n = lines.size(), h = content_rows_max(rows);
  std::size_t first = n <= h ? 0 : std::min<std::uint64_t>(v.scroll, n - h);
  std::size_t end = std::min(first + h, n), shown = end - first;
  std::string buf = "\x1b" "7";
  std::string title = " seal ceremony — sealing for subnet '" + v.subnet + "'" +
                      (v.destination ? " to '" + *v.destination + "'" : std::string()) +
                      " — Enter submits, Esc cancels ";
  panel_row(buf, 1, title, true);
  for (std::size_t i = first; i < end; ++i) panel_row(buf, 2 + (i - first), lines[i], false);
  if (first > 0 || end < n)
    panel_row(buf, shown + 2,
              " " + std::to_string(first) + " row(s) above · " + std::to_string(n - end) +
                  " below — scroll with the arrow keys ",
              true);
  else
    panel_row(buf, shown + 2, "", false);
  std::string suffix = v.enroll         ? " · enrolling this node's authenticator on submit"
                       : v.offer_enroll ? " · E = enroll authenticator + submit"
                                        : "";
  panel_row(buf, shown + 3, " code: " + v.code + "▌" + suffix + " ", true);
  panel_row(buf, shown + 4, v.status, false);
  buf += "\x1b" "8";
  return buf;
}

std::string clear_ceremony_panel(std::string_view content, std::uint16_t rows, std::uint16_t cols) {
  std::size_t n = wrap_panel_text(content, cols).size();
  std::size_t last = std::min(content_rows_max(rows), n) + 4;
  std::string buf = "\x1b" "7";
  for (std::size_t r = 1; r <= last; ++r) buf += "\x1b[" + std::to_string(r) + ";1H\x1b[2K";
  buf += "\x1b" "8";
  return buf;
}

qel::Result<std::string, std::string> authenticator_sign(std::string_view payload) {
  auto sig = platform::seal::hello_sign(
      {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
  if (!sig) return std::unexpected(sig.error());
  return std::string(sig->begin(), sig->end());
}

qel::Result<std::pair<std::string, std::string>, std::string> authenticator_ensure_key() {
  return platform::seal::hello_ensure_key();
}

qel::Result<CeremonyView, std::string> ceremony_open(client::BrokerClient& b, const AttachLink& link,
                                                       const wire::msg::attach::SealCeremony& rec,
                                                       std::string& write) {
  auto content = rec.content_b64.decode();
  if (!content) return std::unexpected("decode ceremony content: " + content.error());
  auto size = panel_size();
  std::optional<std::string> payload;
  if (rec.payload_to_sign_b64 && rec.fido2_node) {
    auto own = store::identity::own_node_hex();
    if (own && *rec.fido2_node == short_id(*own))
      if (auto p = rec.payload_to_sign_b64->decode()) payload = std::move(*p);
  }
  CeremonyView v;
  v.content = std::move(*content);
  v.subnet = rec.subnet;
  v.destination = rec.destination;
  v.ceremony_id = rec.ceremony_id;
  v.offer_enroll = rec.offer_enroll;
  write += paint_ceremony_panel(v, size.rows, size.cols);
  if (payload) {
    auto sig = authenticator_sign(*payload);
    if (!sig) {
      v.status = "authenticator declined — enter the TOTP code instead.";
    } else {
      if (auto r = send_ceremony_code(b, link, v.ceremony_id, std::nullopt, hex_lower(*sig), std::nullopt); !r)
        return std::unexpected("send ceremony proof: " + r.error());
      v.status = "signed via platform authenticator — awaiting the daemon's verdict…";
    }
    write += paint_ceremony_panel(v, size.rows, size.cols);
  }
  return v;
}

qel::Result<CeremonyOutcome, std::string> ceremony_keys(client::BrokerClient& b, const AttachLink& link,
                                                          CeremonyView& v, std::string_view bytes) {
  auto size = panel_size();
  CeremonyOutcome out;
  auto paint = [&] { out.write = paint_ceremony_panel(v, size.rows, size.cols); };
  if (bytes.size() == 1 && (bytes[0] == 'E' || bytes[0] == 'e') && v.offer_enroll && !v.enroll) {
    auto k = authenticator_ensure_key();
    if (k) {
      v.enroll = std::move(*k);
      v.status = "authenticator keypair ready — enter the TOTP code to enroll and seal.";
    } else {
      v.status = k.error();
    }
    paint();
    return out;
  }
  if (bytes == "\x1b[B") {
    if (v.scroll != std::numeric_limits<std::uint64_t>::max()) ++v.scroll;
    paint();
    return out;
  }
  if (bytes == "\x1b[A") {
    if (v.scroll > 0) --v.scroll;
    paint();
    return out;
  }
  std::vector<KeyEvent> keys;
  if (bytes == "\x1b") {
    keys.push_back(KeyEvent::key(KeyCode::Esc));
  } else if (!bytes.empty() && bytes[0] == '\x1b') {
    paint();
    return out;
  } else {
    for (char ch : bytes) {
      auto c = static_cast<unsigned char>(ch);
      if (c == 0x03) keys.push_back(KeyEvent::chr(U'c', true));
      else if (c == 0x08 || c == 0x7f) keys.push_back(KeyEvent::key(KeyCode::Backspace));
      else if (c == 0x0a || c == 0x0d) keys.push_back(KeyEvent::key(KeyCode::Enter));
      else if (c >= 0x20 && c <= 0x7e) keys.push_back(KeyEvent::chr(c));
    }
  }
  for (const auto& k : keys) {
    auto step = edit_prompt_line(v.code, k);
    if (auto* c = std::get_if<PromptContinue>(&step)) {
      v.code = std::move(c->line);
      continue;
    }
    if (auto* d = std::get_if<PromptDone>(&step)) {
      if (auto r = send_ceremony_code(b, link, v.ceremony_id, d->line, std::nullopt, v.enroll); !r)
        return std::unexpected("send ceremony code: " + r.error());
      v.code.clear();
      return out;
    }
    if (auto r = send_ceremony_code(b, link, v.ceremony_id, std::nullopt, std::nullopt, std::nullopt); !r)
      return std::unexpected("send ceremony cancel: " + r.error());
    out.write = clear_ceremony_panel(v.content, size.rows, size.cols);
    out.close = true;
    return out;
  }
  paint();
  return out;
}

CeremonyOutcome ceremony_result(CeremonyView& v, const wire::msg::attach::SealCeremonyResult& r) {
  auto size = panel_size();
  CeremonyOutcome out;
  if (r.outcome == "refused") {
    v.status = r.detail;
    v.code.clear();
    out.write = paint_ceremony_panel(v, size.rows, size.cols);
    return out;
  }
  out.write = clear_ceremony_panel(v.content, size.rows, size.cols);
  out.close = true;
  if (r.outcome != "admitted")
    out.write += "\r\n[" + shown_text("seal ceremony " + r.outcome + ": " + r.detail) + "]\r\n";
  return out;
}

}  // namespace qel::cli::rc
