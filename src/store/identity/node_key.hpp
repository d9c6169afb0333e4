// This node's identity key: the 32-byte Ed25519 secret seed kept in identity/node.key
// as 64 hexadecimal digits. The loader mints the key on first use; the readers never
// create the file.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "proto/identity.hpp"

namespace qel::store::identity {

using proto::identity::KeyPair;
using proto::identity::generate_keypair;
using proto::identity::keypair_from_seed;
using proto::identity::to_hex;

using Seed = std::array<std::uint8_t, proto::identity::key_len>;

struct NodeKeyError {
  enum class Kind : std::uint8_t { Corrupt, Io };
  Kind kind = Kind::Io;
  std::string io_text;  // the I/O error's text, for Io; why the content was refused, for Corrupt

  bool operator==(const NodeKeyError&) const = default;
};

// Corrupt: "node.key exists but is corrupt; restore it (or delete it ...)", then
// " — refused: {why}" when the reason is known; Io: "node.key io: {text}".
std::string fmt_node_key_error(const NodeKeyError& e);

// Exactly 64 ASCII bytes, each pair two hexadecimal digits of either case.
std::optional<Seed> decode_seed_hex(std::string_view text);
// Why decode_seed_hex refuses `text`; empty when it accepts it.
std::string seed_hex_fault(std::string_view text);

// Reads the key; when the file is absent, mints a new one, creating the directory and
// writing the seed durably as 64 lower-case digits. An existing file is never rewritten.
qel::Result<KeyPair, NodeKeyError> load_or_mint_node_key_at(const std::filesystem::path& path);
qel::Result<KeyPair, NodeKeyError> load_or_mint_node_key();

// The key file is the node's secret: when group or others may read or write it, it is
// narrowed to 0600 and the returned line says so; none when nothing was changed.
std::optional<std::string> tighten_node_key_mode(const std::filesystem::path& path);

// The key in the file, or none when it is missing, unreadable, not UTF-8 or malformed.
// Never creates or changes the file.
std::optional<KeyPair> read_node_key_at(const std::filesystem::path& path);
std::optional<KeyPair> read_node_key();

// Why an existing node.key cannot be used (the fmt_node_key_error text); none when it
// loads or is absent. Never creates or changes the file.
std::optional<std::string> node_key_fault_at(const std::filesystem::path& path);
std::optional<std::string> node_key_fault();

// This node's public key in lower-case hexadecimal, or none when node.key does not
// exist or cannot be loaded. Never mints.
std::optional<std::string> own_node_hex();

}  // namespace qel::store::identity
