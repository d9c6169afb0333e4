/*
 * Holds the node's identity as a hex seed in a file and derives the key pair from it. The
 * load_or_mint functions create a key when the file is absent; the read functions never write. A
 * file that exists but does not decode is an error to the first and no key to the second, and
 * neither replaces it, because a new key is a new identity to other nodes.
 */
#include "store/trust/node_key.hpp"

#include <span>
#include <system_error>

#include "crypto/hex.hpp"
#include "platform/fs.hpp"
#include "crypto/random.hpp"
#include "platform/result.hpp"
#include "proto/text.hpp"
#include "store/home/perch.hpp"
#include "store/trust/trust_files.hpp"

namespace qel::store::identity {

namespace {

NodeKeyError io(std::string text) { return NodeKeyError{NodeKeyError::Kind::Io, std::move(text)}; }

// Trimming happens here, so a file ending in a line feed still loads, while decode_seed_hex itself
// accepts exactly 64 characters.
std::optional<KeyPair> from_text(std::string_view text) {
  auto seed = decode_seed_hex(proto::text::trim(text));
  if (!seed) return std::nullopt;
  return keypair_from_seed(*seed);
}

}  // namespace

std::string fmt_node_key_error(const NodeKeyError& e) {
  if (e.kind == NodeKeyError::Kind::Corrupt)
    return "node.key exists but is corrupt; restore it (or delete it to deliberately mint a NEW "
           "node identity \xE2\x80\x94 old trust/registry rows will not recognize this node)";
  return "node.key io: " + e.io_text;
}

std::optional<Seed> decode_seed_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  Seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) {
    int hi = crypto::hex::digit_value(text[2 * i]);
    int lo = crypto::hex::digit_value(text[2 * i + 1]);
    // Tested before the digits are combined, since the cast below would turn a negative value into
    // an ordinary-looking byte.
    if (hi < 0 || lo < 0) return std::nullopt;
    // The high digit comes first: "7f" gives 7 * 16 + 15 = 127.
    seed[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return seed;
}

qel::Result<KeyPair, NodeKeyError> load_or_mint_node_key_at(const std::filesystem::path& path) {
  auto text = trust_files::read_utf8(path);
  if (text) {
    if (auto kp = from_text(*text)) return *kp;
    return std::unexpected(NodeKeyError{NodeKeyError::Kind::Corrupt, {}});
  }
  // Only a missing file may lead to minting. Going on after, say, a permission error could put a
  // new identity over a key that is still there.
  if (!text.error().is(platform::IoKind::NotFound)) return std::unexpected(io(text.error().text));

  KeyPair fresh = generate_keypair();
  // A bare file name has no parent, so there is no directory to create.
  if (path.has_parent_path() && !path.parent_path().empty()) {
    auto made = platform::fs::create_dirs(path.parent_path());
    if (!made) return std::unexpected(io(made.error().text));
  }
  std::string hex = to_hex(fresh.secret());
  auto written = write_file_atomic(path, hex, true);
  // Wiped before the write's result is looked at, so this hex copy of the secret is cleared on
  // failure too.
  crypto::random::wipe(
      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(hex.data()), hex.size()));
  // The key is handed out only once it is stored; otherwise the node would act under an identity
  // that its next start could not load.
  if (!written) return std::unexpected(io(written.error().text));
  return fresh;
}

qel::Result<KeyPair, NodeKeyError> load_or_mint_node_key() {
  return load_or_mint_node_key_at(perch::node_key_path());
}

std::optional<KeyPair> read_node_key_at(const std::filesystem::path& path) {
  auto text = trust_files::read_utf8(path);
  if (!text) return std::nullopt;
  return from_text(*text);
}

std::optional<KeyPair> read_node_key() { return read_node_key_at(perch::node_key_path()); }

std::optional<std::string> own_node_hex() {
  const auto path = perch::node_key_path();
  std::error_code ec;
  // The error_code overload does not throw; a failed check returns false and so reads as no
  // identity.
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  // Reading, not the minting loader: a file removed since the check stays unknown
  // rather than becoming a new identity.
  auto kp = read_node_key_at(path);
  if (!kp) return std::nullopt;
  return to_hex(kp->public_key());
}

}  // namespace qel::store::identity
