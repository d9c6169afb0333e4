/*
 * Derives a stable machine id by hashing the first usable value among the system files and a
 * state-home file. When none is usable, a fresh value is saved and hashed. Every source passes
 * through machine_id_from_value, so the stored text itself is not what callers receive.
 */
#include "store/identity/machine_id.hpp"

#include "crypto/hashing.hpp"
#include "platform/fs/fs.hpp"
#include "platform/host.hpp"
#include "platform/utf8.hpp"
#include "proto/identity.hpp"
#include "proto/text.hpp"
#include "store/perch/perch.hpp"
#include "store/util/util.hpp"

namespace qel::store::identity {

namespace {

// The file's text trimmed, when it is readable UTF-8 and not blank.
std::optional<std::string> value_in(const std::filesystem::path& file) {
  auto text = read_state(file);
  if (!text || !platform::utf8::is_valid_utf8(*text)) return std::nullopt;
  auto trimmed = proto::text::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::string machine_id_from_value(std::string_view value) {
  return crypto::hashing::sha256_hex("qel-machine-id:" + std::string(value));
}

std::optional<std::string> machine_id() {
  return machine_id_from({"/etc/machine-id", "/var/lib/dbus/machine-id"});
}

std::optional<std::string> machine_id_from(const std::vector<std::filesystem::path>& system_files) {
  // Order matters: the first file with a usable value decides the id, and an unreadable, blank or
  // non-UTF-8 file just passes the turn on.
  for (const auto& system : system_files) {
    if (auto v = value_in(system)) return machine_id_from_value(*v);
  }
  const auto file = perch::identity_dir() / "machine-id";
  if (auto v = value_in(file)) return machine_id_from_value(*v);
  // Only the public half of this new key pair is used, as a random text; the pair is not kept.
  const std::string fresh = proto::identity::to_hex(proto::identity::generate_keypair().public_key());
  (void)platform::fs::create_dirs(file.parent_path());
  // An id whose value was not saved would differ on the next call, so none is returned instead.
  if (!save_state(file, fresh, true)) return std::nullopt;
  return machine_id_from_value(fresh);
}

std::optional<std::string> machine_label_from_env() { return platform::host::machine_label(); }

std::optional<std::string> machine_label(std::optional<std::string_view> explicit_label) {
  if (explicit_label)
    if (auto t = proto::text::trim(*explicit_label); !t.empty()) return std::string(t);
  return machine_label_from_env();
}

}  // namespace qel::store::identity
