/*
 * Loads, mints and checks the node's secret key file. File text is trimmed, decoded to a seed and
 * expanded to a key pair. read_existing keeps three outcomes apart, a key, a reason for refusal
 * and no file, and the loader mints only on the last, so a damaged or unreadable key is never
 * replaced by a new identity. own_node_hex goes its own way: it reads without minting and
 * remembers its last answer behind a mutex.
 */
#include "store/identity/node_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <utility>
#include <span>
#include <system_error>

#include "crypto/hex.hpp"
#include "crypto/sha256.hpp"
#include "platform/fs/fs.hpp"
#include "crypto/random.hpp"
#include "platform/fd.hpp"
#include "platform/result.hpp"
#include "platform/fs/secret_file.hpp"
#include "proto/text.hpp"
#include "store/perch/perch.hpp"
#include "store/trust/trust_files.hpp"

namespace qel::store::identity {

namespace {

NodeKeyError io(std::string text) { return NodeKeyError{NodeKeyError::Kind::Io, std::move(text)}; }
NodeKeyError corrupt(std::string why) { return NodeKeyError{NodeKeyError::Kind::Corrupt, std::move(why)}; }

// Trimming comes first because the decoder takes exactly 64 characters; a key file ending in a
// line feed still loads.
std::optional<KeyPair> from_text(std::string_view text) {
  auto seed = decode_seed_hex(proto::text::trim(text));
  if (!seed) return std::nullopt;
  return keypair_from_seed(*seed);
}

}  // namespace

std::string fmt_node_key_error(const NodeKeyError& e) {
  if (e.kind == NodeKeyError::Kind::Corrupt)
    return "node.key exists but is corrupt; restore it (or delete it to deliberately mint a NEW "
           "node identity \xE2\x80\x94 old trust/registry rows will not recognize this node)" +
           (e.io_text.empty() ? std::string() : " \xE2\x80\x94 refused: " + e.io_text);
  return "node.key io: " + e.io_text;
}

// The tests run from empty to non-ASCII, length and digits, and the first that fails gives the
// reason. Non-ASCII comes before length because a multi-byte character would make the byte count
// misleading as a number of characters. Positions in the messages count from 1. Text passing all
// four is what decode_seed_hex accepts, so the two must change together.
std::string seed_hex_fault(std::string_view text) {
  constexpr std::string_view kShape = "; a key is exactly 64 hexadecimal digits";
  if (text.empty()) return "the file holds no key" + std::string(kShape);
  for (std::size_t i = 0; i < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x80)
      return "byte " + std::to_string(i + 1) + " is not ASCII" + std::string(kShape);
  if (text.size() != 64)
    return "it holds " + std::to_string(text.size()) + " characters after trimming white space" + std::string(kShape);
  for (std::size_t i = 0; i < text.size(); ++i)
    if (crypto::hex::digit_value(text[i]) < 0) {
      char shown[8];
      // Printable characters are shown quoted, others as a code: a space inside the key reads as
      // 0x20. Bytes from 0x80 up were refused above, so both forms fit the buffer.
      if (text[i] >= 0x21 && text[i] < 0x7f) std::snprintf(shown, sizeof shown, "'%c'", text[i]);
      else std::snprintf(shown, sizeof shown, "0x%02x", static_cast<unsigned>(static_cast<unsigned char>(text[i])));
      return "character " + std::to_string(i + 1) + " (" + shown + ") is not a hexadecimal digit" + std::string(kShape);
    }
  return {};
}

std::optional<Seed> decode_seed_hex(std::string_view text) {
  // The exact length keeps the index 2 * i + 1 in range; the last one read is 63.
  if (text.size() != 64) return std::nullopt;
  Seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) {
    int hi = crypto::hex::digit_value(text[2 * i]);
    int lo = crypto::hex::digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half of the byte: "a3" gives 10 * 16 + 3 = 163.
    seed[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return seed;
}

namespace {

// The key in the file, or why it cannot be had; none when there is no file.
std::optional<qel::Result<KeyPair, NodeKeyError>> read_existing(const std::filesystem::path& path) {
  auto text = trust_files::read_utf8(path);
  if (text) {
    if (auto kp = from_text(*text)) return *kp;
    // The text is trimmed as from_text trims it, so the reason describes the same characters that
    // were refused.
    return std::unexpected(corrupt(seed_hex_fault(proto::text::trim(*text))));
  }
  // Far too long to be a key: corrupt, and read no further.
  if (platform::fs::is_too_large(text.error()))
    return std::unexpected(corrupt("the file is larger than " +
                                   std::to_string(platform::fs::state_file_limit >> 20) +
                                   " MiB; a key is exactly 64 hexadecimal digits"));
  // Failures such as a denied permission must stay errors: reported as no file, they would make
  // the loader mint over an existing key.
  if (!text.error().is(platform::IoKind::NotFound)) return std::unexpected(io(text.error().text));
  return std::nullopt;
}

}  // namespace

std::optional<std::string> node_key_fault_at(const std::filesystem::path& path) {
  auto got = read_existing(path);
  // `got` says whether there was a file and `*got` whether its key loaded; only a file that failed
  // to load goes on to the message.
  if (!got || *got) return std::nullopt;
  return fmt_node_key_error(got->error());
}

std::optional<std::string> node_key_fault() { return node_key_fault_at(perch::node_key_path()); }

qel::Result<KeyPair, NodeKeyError> load_or_mint_node_key_at(const std::filesystem::path& path) {
  // Both a loaded key and an error return here; minting is reached only when no file was found.
  if (auto got = read_existing(path)) return std::move(*got);

  KeyPair fresh = generate_keypair();
  // A bare file name has no parent directory to create.
  if (path.has_parent_path() && !path.parent_path().empty()) {
    auto made = platform::fs::create_dirs(path.parent_path());
    if (!made) return std::unexpected(io(made.error().text));
  }
  std::string hex = to_hex(fresh.secret());
  // The seed is the node's secret: its file is created 0600 whatever the mask.
  auto written = platform::fs::write_secret_atomic(path, hex);
  // The hex copy of the seed is wiped before the write result is looked at, so the failure path
  // clears it too.
  crypto::random::wipe(
      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(hex.data()), hex.size()));
  // A key that was not stored is not handed out, since the next load could not find it again.
  if (!written) return std::unexpected(io(written.error().text));
  return fresh;
}

qel::Result<KeyPair, NodeKeyError> load_or_mint_node_key() {
  return load_or_mint_node_key_at(perch::node_key_path());
}

std::optional<std::string> tighten_node_key_mode(const std::filesystem::path& path) {
  // O_NOFOLLOW refuses a symlink as the last path component, and O_NONBLOCK keeps the open from
  // hanging on a FIFO. The mode is then read and changed through this one descriptor, so both
  // concern the same file even if the path is replaced meanwhile.
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  // The mask 077 picks the group and other bits: 0640 leaves 040 and goes on, 0600 leaves 0 and
  // returns none.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) return std::nullopt;
  char before[8];
  std::snprintf(before, sizeof before, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  // A failed change also returns a line, so callers must tell the outcomes apart by the leading
  // word, not by whether there is text.
  if (::fchmod(fd.get(), 0600) != 0)
    return "NODE_KEY_MODE_OPEN: " + path.string() + " is readable by group or others (mode " + before +
           ") and could not be narrowed: " + platform::last_os_error().text + " \xE2\x80\x94 run chmod 600 on it";
  return "NODE_KEY_TIGHTENED: " + path.string() + " was readable by group or others (mode " + before +
         "); narrowed to 0600";
}

// Every failure collapses to none here; node_key_fault_at gives the reason.
std::optional<KeyPair> read_node_key_at(const std::filesystem::path& path) {
  auto text = trust_files::read_utf8(path);
  if (!text) return std::nullopt;
  return from_text(*text);
}

std::optional<KeyPair> read_node_key() { return read_node_key_at(perch::node_key_path()); }

std::optional<std::string> own_node_hex() {
  const auto path = perch::node_key_path();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  // Reading, not the minting loader: a file removed since the check stays unknown
  // rather than becoming a new identity.
  auto text = trust_files::read_utf8(path);
  if (!text) return std::nullopt;
  // The public key costs a scalar multiplication, and a send asks for it more than
  // once: the last answer is kept beside a digest of the file it came from (never the
  // seed itself), and holds while the file reads the same.
  crypto::Sha256 h;
  // The digest covers the untrimmed text, so even a changed line ending misses the cache and
  // derives the key again.
  h.update(*text);
  const auto digest = h.final();
  static std::mutex mu;
  static std::optional<std::pair<crypto::Sha256Digest, std::string>> last;
  {
    std::lock_guard g(mu);
    // The lock is released before the key is derived: two threads may both miss and do the same
    // work, but neither waits for the other's multiplication.
    if (last && last->first == digest) return last->second;
  }
  auto kp = from_text(*text);
  crypto::random::wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text->data()), text->size()));
  // A malformed file returns without touching the remembered entry, which answers again if the
  // earlier content comes back.
  if (!kp) return std::nullopt;
  std::string hex = to_hex(kp->public_key());
  std::lock_guard g(mu);
  // There is one entry; emplace replaces the answer for the previous content.
  last.emplace(digest, hex);
  return hex;
}

}  // namespace qel::store::identity
