// The adapter manifest model: every table of manifest.toml as a plain record with
// its defaults, the enumerations with their names, and the key tables that every
// reader of the manifest shares (field order, key texts, record names).
//
// Readers (the value tree in manifest_toml.hpp, the layout-keeping document path),
// the writer, validation (manifest_validate.hpp) and the schema (manifest_schema.hpp)
// all work on these types.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/toml/toml_tree.hpp"

namespace qel::runtime::manifest {

// ---------------------------------------------------------------------------------
// Enumerations. Enumerators are listed in variant order; the names table of each
// enum (EnumTraits below) holds the exact TOML spelling.

enum class AdapterKind : std::uint8_t { Harness, Shell };
enum class EnvDirection : std::uint8_t { Inject, Read };
enum class HistoryStrategy : std::uint8_t { Fetcher, LocateNormalize, Native };
enum class DigestStrategy : std::uint8_t { LocateNormalize, Fetcher };
enum class InjectMethod : std::uint8_t { Pty, Hook, Relay, Http };
enum class ServiceStart : std::uint8_t { Boot, Bind };
enum class SessionIdSource : std::uint8_t { PostSpawn, UuidInject };
enum class UpdateAvenue : std::uint8_t { Delegated, FilePull, GhRelease };
enum class Transport : std::uint8_t { Https, Gh, Auto };
enum class Broadcast : std::uint8_t { Subnet, SameNode, None };
enum class CommandReceipt : std::uint8_t { Http, Stdin, Relay };
// Ordered from laxest to strictest: a profile may raise it, never lower it.
enum class ShellApproval : std::uint8_t { None, Remembered, Always };
// Reject is the stricter of the two.
enum class OverCap : std::uint8_t { Reject, Approve };

template <class E>
struct EnumTraits;

#define QEL_MANIFEST_ENUM(E, ...)                                                  \
  template <>                                                                      \
  struct EnumTraits<E> {                                                           \
    static constexpr std::string_view type_name = #E;                              \
    static constexpr std::array names = std::to_array<std::string_view>(__VA_ARGS__); \
  };

QEL_MANIFEST_ENUM(AdapterKind, {"harness", "shell"})
QEL_MANIFEST_ENUM(EnvDirection, {"inject", "read"})
QEL_MANIFEST_ENUM(HistoryStrategy, {"fetcher", "locate_normalize", "native"})
QEL_MANIFEST_ENUM(DigestStrategy, {"locate_normalize", "fetcher"})
QEL_MANIFEST_ENUM(InjectMethod, {"pty", "hook", "relay", "http"})
QEL_MANIFEST_ENUM(ServiceStart, {"boot", "bind"})
QEL_MANIFEST_ENUM(SessionIdSource, {"post_spawn", "uuid_inject"})
QEL_MANIFEST_ENUM(UpdateAvenue, {"delegated", "file_pull", "gh_release"})
QEL_MANIFEST_ENUM(Transport, {"https", "gh", "auto"})
QEL_MANIFEST_ENUM(Broadcast, {"subnet", "same-node", "none"})
QEL_MANIFEST_ENUM(CommandReceipt, {"http", "stdin", "relay"})
QEL_MANIFEST_ENUM(ShellApproval, {"none", "remembered", "always"})
QEL_MANIFEST_ENUM(OverCap, {"reject", "approve"})

#undef QEL_MANIFEST_ENUM

template <class E>
constexpr std::string_view enum_name(E e) {
  return EnumTraits<E>::names[static_cast<std::size_t>(e)];
}

// Exact, case-sensitive match of a variant name.
template <class E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
  const auto& names = EnumTraits<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Backtick list of names in order: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(std::span<const std::string_view> names);

// "unknown variant `text`, expected " + the name list.
std::string unknown_variant_message(std::string_view text, std::span<const std::string_view> names);

template <class E>
std::string unknown_variant_message(std::string_view text) {
  return unknown_variant_message(text, EnumTraits<E>::names);
}

// ---------------------------------------------------------------------------------
// Records, fields in declaration order. Absent optional keys are std::nullopt; maps
// iterate in ascending byte order of their keys.

using RawValue = toml_tree::Value;
using RawTable = toml_tree::Table;

struct Adapter {
  std::string name;
  AdapterKind kind = AdapterKind::Harness;
  std::string version;
  std::string min_qel_core_version;
  std::vector<std::string> hostable_types;
  std::optional<std::string> shortcut_basename;
  std::optional<std::string> web_short_path;
  std::optional<std::string> docs_dir;
  std::vector<std::string> host_binaries;
  bool operator==(const Adapter&) const = default;
};

struct SessionRole {
  std::string command;
  std::optional<std::string> cwd{};
  std::optional<std::string> recursion_guard_env{};
  bool detach = false;
  std::vector<std::string> env_remove{};
  std::vector<std::string> keys{};
  std::optional<std::uint64_t> invocation_budget_secs{};
  bool operator==(const SessionRole&) const = default;
};

struct Session {
  std::optional<std::string> commune_dir;
  std::optional<std::string> signoff_dir;
  std::optional<SessionRole> self;
  std::optional<SessionRole> resume;
  std::optional<SessionRole> psyche_init;  // retired: read and written, never spawned
  std::optional<SessionRole> psyche_resume;
  std::optional<SessionRole> echo_commune;
  std::optional<SessionRole> signoff;
  std::optional<SessionRole> notif;
  bool operator==(const Session&) const = default;
  bool empty() const { return *this == Session{}; }
};

struct EnvVar {
  EnvDirection direction = EnvDirection::Inject;
  std::optional<std::string> value;
  std::optional<std::string> channel;
  bool operator==(const EnvVar&) const = default;
};

struct Hook {
  std::string fires;
  std::vector<std::string> reads;
  bool can_inject = false;
  bool operator==(const Hook&) const = default;
};

struct Hint {
  std::vector<std::string> keywords;
  std::string text;
  bool regex = false;
  bool operator==(const Hint&) const = default;
};

struct Identity {
  SessionIdSource session_id_source = SessionIdSource::PostSpawn;
  std::optional<std::string> parent_ancestor_name;
  bool operator==(const Identity&) const = default;
};

struct NowSignalSpec {
  std::vector<std::string> only;
  std::vector<std::string> without;
  std::optional<std::uint64_t> max_lines;
  bool operator==(const NowSignalSpec&) const = default;
};

struct Io {
  bool compliance = false;
  std::optional<bool> shortform;  // absent means enabled
  std::optional<NowSignalSpec> now_signal;
  bool operator==(const Io&) const = default;
};

struct History {
  HistoryStrategy strategy = HistoryStrategy::Fetcher;
  std::optional<std::string> fetcher;
  std::optional<std::string> locate_template;
  std::optional<std::string> normalize_command;
  bool operator==(const History&) const = default;
};

struct Digest {
  DigestStrategy strategy = DigestStrategy::LocateNormalize;
  std::string extractor;
  std::optional<std::string> source;
  std::optional<std::uint64_t> window_turns;
  std::optional<std::uint64_t> arg_truncation;
  std::optional<bool> sprint_collapse;
  bool operator==(const Digest&) const = default;
};

struct Inject {
  std::vector<InjectMethod> activity;
  std::vector<InjectMethod> idle;
  bool operator==(const Inject&) const = default;
};

struct IdleTranslationBinary {
  std::optional<std::string> command;
  std::optional<std::string> path;  // deprecated form
  bool operator==(const IdleTranslationBinary&) const = default;
};

inline constexpr std::uint64_t default_stop_grace_ms = 30000;

struct Service {
  std::string command;
  ServiceStart start = ServiceStart::Boot;
  std::uint64_t stop_grace_ms = default_stop_grace_ms;
  bool operator==(const Service&) const = default;
};

struct UpdatePost {
  std::string command;
  bool self_verifies = false;
  bool operator==(const UpdatePost&) const = default;
};

struct Update {
  UpdateAvenue avenue = UpdateAvenue::Delegated;
  std::optional<std::string> command;
  std::optional<std::string> repo;
  std::optional<std::string> path_regex;
  std::optional<std::string> asset;
  std::optional<std::string> signing_key;
  bool self_verifies = false;
  std::optional<std::string> uninstall;
  std::optional<std::string> message;
  std::optional<UpdatePost> post;
  Transport transport = Transport::Auto;
  bool operator==(const Update&) const = default;
};

struct ShellCapability {
  std::vector<std::string> args;
  ShellApproval require_approval = ShellApproval::None;
  std::optional<std::string> class_key;
  bool operator==(const ShellCapability&) const = default;
};

struct Sensory {
  std::vector<std::string> types;
  bool operator==(const Sensory&) const = default;
};

struct Drive {
  std::vector<std::string> types;
  bool operator==(const Drive&) const = default;
};

struct Tunnel {
  bool enable = false;
  std::optional<std::string> protocol;
  bool operator==(const Tunnel&) const = default;
};

struct Shell {
  std::string spawn;
  bool ephemeral = false;
  std::optional<Broadcast> broadcast;
  std::optional<CommandReceipt> command_receipt;
  std::optional<std::string> pre_close;
  std::optional<std::uint64_t> close_timeout_ms;
  bool persistent = false;
  std::optional<std::string> wake_command;
  bool can_shutdown = false;
  ShellApproval require_approval = ShellApproval::None;
  std::optional<std::uint32_t> max_instances_per_owner;
  OverCap over_cap = OverCap::Reject;
  std::map<std::string, ShellCapability> capabilities;
  Sensory sensory;
  Drive drive;
  Tunnel tunnel;
  bool operator==(const Shell&) const = default;
};

struct Manifest {
  Adapter adapter;
  std::map<std::string, Hook> hooks;
  Session session;
  std::map<std::string, EnvVar> env;
  std::optional<History> history;
  std::optional<Digest> digest;
  std::optional<Inject> inject;
  std::optional<Io> io;
  std::optional<IdleTranslationBinary> message_idle_translation_binary;
  std::optional<Service> service;
  std::optional<Identity> identity;
  std::optional<Update> update;
  std::optional<Shell> shell;
  std::map<std::string, RawValue> profiles;  // raw, as written
  RawTable strings;                          // raw, as written
  std::vector<Hint> hints;                   // order is significant
  bool operator==(const Manifest&) const = default;
};

// A role's time budget in whole seconds: its own, at most 300; 90 without one.
inline std::uint64_t role_invocation_budget_secs(const SessionRole* role) {
  if (!role || !role->invocation_budget_secs) return 90;
  return *role->invocation_budget_secs < 300 ? *role->invocation_budget_secs : 300;
}

// The declared role templates of a session, in the fixed order self, resume,
// psyche_init, psyche_resume, echo_commune, signoff, notif; absent roles left out.
std::vector<std::pair<std::string_view, const SessionRole*>> declared_session_roles(const Session& s);

// ---------------------------------------------------------------------------------
// Key tables shared by every reader: the keys of each record in declaration order
// (a key's position is its field index), which of them a reader requires, and the
// names used in reader messages. The manifest's own tables are made from its field
// tables (manifest_fields.hpp).

struct RecordKeys {
  std::string_view type_name;            // "Adapter"
  std::span<const std::string_view> keys;
  std::span<const bool> required;        // same length as keys

  std::size_t size() const { return keys.size(); }
  // Field index of a key, or size() for any other text (exact byte comparison).
  std::size_t field_id(std::string_view key) const;
  bool has_required() const;
  // "struct Adapter"
  std::string record_name() const;
  // "struct Adapter with 9 elements"
  std::string positional_name() const;
};

// One table per record.
extern const RecordKeys manifest_keys;
extern const RecordKeys adapter_keys;
extern const RecordKeys session_keys;
extern const RecordKeys session_role_keys;
extern const RecordKeys env_var_keys;
extern const RecordKeys hook_keys;
extern const RecordKeys hint_keys;
extern const RecordKeys identity_keys;
extern const RecordKeys history_keys;
extern const RecordKeys digest_keys;
extern const RecordKeys inject_keys;
extern const RecordKeys io_keys;
extern const RecordKeys now_signal_spec_keys;
extern const RecordKeys idle_translation_binary_keys;
extern const RecordKeys service_keys;
extern const RecordKeys update_keys;
extern const RecordKeys update_post_keys;
extern const RecordKeys shell_keys;
extern const RecordKeys shell_capability_keys;
extern const RecordKeys sensory_keys;
extern const RecordKeys drive_keys;
extern const RecordKeys tunnel_keys;

// Field-id maps: the key's field index, or one past the last field for any other text.
std::size_t manifest_field_id(std::string_view key);
std::size_t adapter_field_id(std::string_view key);
std::size_t session_field_id(std::string_view key);
std::size_t session_role_field_id(std::string_view key);
std::size_t update_field_id(std::string_view key);
std::size_t shell_field_id(std::string_view key);
std::size_t history_field_id(std::string_view key);
std::size_t digest_field_id(std::string_view key);

}  // namespace qel::runtime::manifest
