// One field table per manifest record: each key with its member, whether readers
// require it, and whether the writer leaves it out while it holds the value of a
// fresh record. Both readers and the writer walk these lists, in this order, so a
// key and its rules are written once.
//
// A reader over some source is a small adapter (the Source below) that knows how to
// read that source's strings, booleans, integers, enums, lists, maps, records and raw
// values; read_as<T> then reads any model type through it, field by field.
//
// Include this only from the manifest's own .cpp files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/manifest/manifest.hpp"

namespace qel::runtime::manifest::fields {

// How an unsigned 64-bit field is named in refusals.
enum class Int : std::uint8_t { U64, Usize };
enum class Write : std::uint8_t { Always, SkipDefault };

template <class R, class M>
struct Field {
  using Record = R;
  using Member = M;
  std::string_view key;
  M R::*member;
  bool required = false;
  Write write = Write::SkipDefault;
  Int int_kind = Int::U64;

  constexpr Field usize() const {
    Field f = *this;
    f.int_kind = Int::Usize;
    return f;
  }
};

// Required, and so always written.
template <class R, class M>
constexpr Field<R, M> required(std::string_view key, M R::*m) {
  return {key, m, true, Write::Always};
}

// May be missing, but always written.
template <class R, class M>
constexpr Field<R, M> always(std::string_view key, M R::*m) {
  return {key, m, false, Write::Always};
}

// May be missing; written only when it differs from a fresh record's value.
template <class R, class M>
constexpr Field<R, M> optional(std::string_view key, M R::*m) {
  return {key, m, false, Write::SkipDefault};
}

template <class R>
struct Def;

#define QEL_MANIFEST_RECORD(R, ...)                            \
  template <>                                                  \
  struct Def<R> {                                              \
    static constexpr std::string_view name = #R;               \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  };

QEL_MANIFEST_RECORD(Adapter, required("name", &Adapter::name), always("kind", &Adapter::kind),
                    required("version", &Adapter::version),
                    required("min_qel_core_version", &Adapter::min_qel_core_version),
                    optional("hostable_types", &Adapter::hostable_types),
                    optional("shortcut_basename", &Adapter::shortcut_basename),
                    optional("web_short_path", &Adapter::web_short_path), optional("docs_dir", &Adapter::docs_dir),
                    optional("host_binaries", &Adapter::host_binaries))

QEL_MANIFEST_RECORD(SessionRole, required("command", &SessionRole::command), optional("cwd", &SessionRole::cwd),
                    optional("recursion_guard_env", &SessionRole::recursion_guard_env),
                    always("detach", &SessionRole::detach), optional("env_remove", &SessionRole::env_remove),
                    optional("keys", &SessionRole::keys),
                    optional("invocation_budget_secs", &SessionRole::invocation_budget_secs))

// declared_session_roles gives the roles in this order.
QEL_MANIFEST_RECORD(Session, optional("commune_dir", &Session::commune_dir),
                    optional("signoff_dir", &Session::signoff_dir), optional("self", &Session::self),
                    optional("resume", &Session::resume), optional("psyche_init", &Session::psyche_init),
                    optional("psyche_resume", &Session::psyche_resume),
                    optional("echo_commune", &Session::echo_commune), optional("signoff", &Session::signoff),
                    optional("notif", &Session::notif))

QEL_MANIFEST_RECORD(EnvVar, required("direction", &EnvVar::direction), optional("value", &EnvVar::value),
                    optional("channel", &EnvVar::channel))

QEL_MANIFEST_RECORD(Hook, required("fires", &Hook::fires), optional("reads", &Hook::reads),
                    always("can_inject", &Hook::can_inject))

QEL_MANIFEST_RECORD(Hint, optional("keywords", &Hint::keywords), required("text", &Hint::text),
                    always("regex", &Hint::regex))

QEL_MANIFEST_RECORD(Identity, required("session_id_source", &Identity::session_id_source),
                    optional("parent_ancestor_name", &Identity::parent_ancestor_name))

QEL_MANIFEST_RECORD(History, required("strategy", &History::strategy), optional("fetcher", &History::fetcher),
                    optional("locate_template", &History::locate_template),
                    optional("normalize_command", &History::normalize_command))

QEL_MANIFEST_RECORD(Digest, always("strategy", &Digest::strategy), required("extractor", &Digest::extractor),
                    optional("source", &Digest::source), optional("window_turns", &Digest::window_turns).usize(),
                    optional("arg_truncation", &Digest::arg_truncation).usize(),
                    optional("sprint_collapse", &Digest::sprint_collapse))

QEL_MANIFEST_RECORD(Inject, optional("activity", &Inject::activity), optional("idle", &Inject::idle))

QEL_MANIFEST_RECORD(Io, always("compliance", &Io::compliance), optional("shortform", &Io::shortform),
                    optional("now_signal", &Io::now_signal))

QEL_MANIFEST_RECORD(NowSignalSpec, optional("only", &NowSignalSpec::only),
                    optional("without", &NowSignalSpec::without),
                    optional("max_lines", &NowSignalSpec::max_lines).usize())

QEL_MANIFEST_RECORD(IdleTranslationBinary, optional("command", &IdleTranslationBinary::command),
                    optional("path", &IdleTranslationBinary::path))

QEL_MANIFEST_RECORD(Service, required("command", &Service::command), required("start", &Service::start),
                    always("stop_grace_ms", &Service::stop_grace_ms))

QEL_MANIFEST_RECORD(UpdatePost, required("command", &UpdatePost::command),
                    always("self_verifies", &UpdatePost::self_verifies))

QEL_MANIFEST_RECORD(Update, required("avenue", &Update::avenue), optional("command", &Update::command),
                    optional("repo", &Update::repo), optional("path_regex", &Update::path_regex),
                    optional("asset", &Update::asset), optional("signing_key", &Update::signing_key),
                    always("self_verifies", &Update::self_verifies), optional("uninstall", &Update::uninstall),
                    optional("message", &Update::message), optional("post", &Update::post),
                    optional("transport", &Update::transport))

QEL_MANIFEST_RECORD(ShellCapability, optional("args", &ShellCapability::args),
                    optional("require_approval", &ShellCapability::require_approval),
                    optional("class_key", &ShellCapability::class_key))

QEL_MANIFEST_RECORD(Sensory, optional("types", &Sensory::types))
QEL_MANIFEST_RECORD(Drive, optional("types", &Drive::types))
QEL_MANIFEST_RECORD(Tunnel, always("enable", &Tunnel::enable), optional("protocol", &Tunnel::protocol))

QEL_MANIFEST_RECORD(Shell, required("spawn", &Shell::spawn), always("ephemeral", &Shell::ephemeral),
                    optional("broadcast", &Shell::broadcast), optional("command_receipt", &Shell::command_receipt),
                    optional("pre_close", &Shell::pre_close), optional("close_timeout_ms", &Shell::close_timeout_ms),
                    always("persistent", &Shell::persistent), optional("wake_command", &Shell::wake_command),
                    always("can_shutdown", &Shell::can_shutdown),
                    optional("require_approval", &Shell::require_approval),
                    optional("max_instances_per_owner", &Shell::max_instances_per_owner),
                    optional("over_cap", &Shell::over_cap), optional("capabilities", &Shell::capabilities),
                    optional("sensory", &Shell::sensory), optional("drive", &Shell::drive),
                    optional("tunnel", &Shell::tunnel))

QEL_MANIFEST_RECORD(Manifest, required("adapter", &Manifest::adapter), optional("hooks", &Manifest::hooks),
                    optional("session", &Manifest::session), optional("env", &Manifest::env),
                    optional("history", &Manifest::history), optional("digest", &Manifest::digest),
                    optional("inject", &Manifest::inject), optional("io", &Manifest::io),
                    optional("message-idle-translation-binary", &Manifest::message_idle_translation_binary),
                    optional("service", &Manifest::service), optional("identity", &Manifest::identity),
                    optional("update", &Manifest::update), optional("shell", &Manifest::shell),
                    optional("profiles", &Manifest::profiles), optional("strings", &Manifest::strings),
                    optional("hints", &Manifest::hints))

#undef QEL_MANIFEST_RECORD

template <class T>
concept Record = requires { Def<T>::fields; };

// The keys and required flags of a record's table, in field order.
template <Record R>
struct Keys {
  static constexpr std::size_t size = std::tuple_size_v<std::remove_const_t<decltype(Def<R>::fields)>>;
  static constexpr std::array<std::string_view, size> names =
      std::apply([](const auto&... f) { return std::array<std::string_view, size>{f.key...}; }, Def<R>::fields);
  static constexpr std::array<bool, size> required =
      std::apply([](const auto&... f) { return std::array<bool, size>{f.required...}; }, Def<R>::fields);
  static constexpr RecordKeys table{Def<R>::name, names, required};

  // A written tree must read back: the writer never leaves out a required key.
  static_assert(std::apply([](const auto&... f) { return ((!f.required || f.write == Write::Always) && ...); },
                           Def<R>::fields),
                "a required key must always be written");
  static_assert([] {
    for (std::size_t i = 0; i < size; ++i) {
      for (std::size_t j = i + 1; j < size; ++j) {
        if (names[i] == names[j]) return false;
      }
    }
    return true;
  }(), "a key is listed twice");
};

template <Record R>
constexpr const RecordKeys& keys_of() {
  return Keys<R>::table;
}

// Calls `f` with field `index` of R and gives its result; a default Ret past the end.
template <Record R, class Ret, class F>
Ret with_field(std::size_t index, F&& f) {
  Ret out{};
  std::apply(
      [&](const auto&... fs) {
        std::size_t i = 0;
        ((i++ == index ? void(out = f(fs)) : void()), ...);
      },
      Def<R>::fields);
  return out;
}

// Calls `f` with each field of R in order while it returns true.
template <Record R, class F>
bool each_field(F&& f) {
  return std::apply([&](const auto&... fs) { return (f(fs) && ...); }, Def<R>::fields);
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct unwrap {
  using type = T;
};
template <class T>
struct unwrap<std::optional<T>> {
  using type = T;
};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class T>
struct is_map<std::map<std::string, T>> : std::true_type {};

// ---------------------------------------------------------------------------------
// Reading through a source. A Source provides
//   In, Error, Result<T>;
//   string(In), boolean(In), u64(In), usize(In), u32(In), raw(In);
//   enumeration<E>(In), list<T>(In, element), map<T>(In, entry),
//   record<R>(In, const RecordKeys&, field) with field(index, In, R&) -> optional<Error>.

template <class T, class Src>
typename Src::template Result<T> read_as(const Src& src, typename Src::In&& x, Int int_kind = Int::U64);

template <Record R, class Src>
typename Src::template Result<R> read_record_as(const Src& src, typename Src::In&& x) {
  using In = typename Src::In;
  using Fail = std::optional<typename Src::Error>;
  return src.template record<R>(std::move(x), keys_of<R>(), [&src](std::size_t i, In&& v, R& rec) -> Fail {
    return with_field<R, Fail>(i, [&](const auto& f) -> Fail {
      using M = typename std::remove_cvref_t<decltype(f)>::Member;
      auto r = read_as<typename unwrap<M>::type>(src, std::move(v), f.int_kind);
      if (!r) return std::move(r.error());
      rec.*f.member = std::move(*r);
      return std::nullopt;
    });
  });
}

template <class T, class Src>
typename Src::template Result<T> read_as(const Src& src, typename Src::In&& x, Int int_kind) {
  using In = typename Src::In;
  if constexpr (std::is_same_v<T, std::string>) {
    return src.string(std::move(x));
  } else if constexpr (std::is_same_v<T, bool>) {
    return src.boolean(std::move(x));
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return int_kind == Int::Usize ? src.usize(std::move(x)) : src.u64(std::move(x));
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return src.u32(std::move(x));
  } else if constexpr (std::is_enum_v<T>) {
    return src.template enumeration<T>(std::move(x));
  } else if constexpr (std::is_same_v<T, RawValue>) {
    return src.raw(std::move(x));
  } else if constexpr (is_vector<T>::value) {
    using E = typename T::value_type;
    return src.template list<E>(std::move(x), [&src](In&& e) { return read_as<E>(src, std::move(e)); });
  } else if constexpr (is_map<T>::value) {
    using E = typename T::mapped_type;
    return src.template map<E>(std::move(x), [&src](In&& e) { return read_as<E>(src, std::move(e)); });
  } else {
    static_assert(Record<T>, "no reader for this member type");
    return read_record_as<T>(src, std::move(x));
  }
}

}  // namespace qel::runtime::manifest::fields
