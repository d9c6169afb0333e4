#include "app/carried.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "crypto/openssl_module.hpp"
#include "net/quic/module.hpp"
#include "platform/local_socket.hpp"
#include "platform/proc/process.hpp"
#include "proto/oneline.hpp"
#include "store/perch/perch.hpp"

namespace qel::app {

namespace {

std::filesystem::path state_home_modules() {
  auto home = store::perch::try_home_dir();
  if (!home) return {};
  return *home / "modules";
}

// Opens the module carried as `file` and calls its one export `entry` (a function of
// the signature `Entry`), with `args`. The table, or why there is none.
template <class Table, class Entry, class... Args>
qel::Result<const Table*, std::string> open_table(const char* file, const char* entry, const char* what,
                                                 Args... args) {
  auto h = platform::carried::open_module(file);
  if (!h) return std::unexpected(std::string(what) + " could not be loaded: " + h.error());
  auto fn = reinterpret_cast<Entry>(::dlsym(*h, entry));
  if (!fn) return std::unexpected(std::string(what) + " does not match this executable: it lacks " + entry);
  const Table* t = fn(args...);
  if (!t || t->size != sizeof(Table))
    return std::unexpected(std::string(what) + " does not match this executable: its table differs");
  return t;
}

// The first call that needs a module that cannot be had ends the process, with one line.
template <class Table>
const Table& or_abort(const qel::Result<const Table*, std::string>& t, const char* tag) {
  if (!t) {
    const std::string line = std::string(tag) + ": " + t.error() + "\n";
    (void)!::write(2, line.data(), line.size());
    std::abort();
  }
  return **t;
}

std::optional<std::string> host_runtime_dir() {
  auto d = platform::runtime_dir();
  if (!d) return std::nullopt;
  return *d;
}

const net::quic::detail::ModuleHost kQuicHost = {host_runtime_dir};

const qel::Result<const net::quic::detail::Module*, std::string>& quic_table() {
  using Entry = const net::quic::detail::Module* (*)(const net::quic::detail::ModuleHost*);
  static const auto t =
      open_table<net::quic::detail::Module, Entry>("libqel_quic.so", "qel_quic_module", "the QUIC module", &kQuicHost);
  return t;
}

}  // namespace

void carry_files() { platform::carried::carry(carried_files(), state_home_modules, proto::oneline::emit); }

void place_carried_files() {
  if (auto exe = platform::current_exe()) (void)platform::carried::place(exe->parent_path());
}

qel::Result<void, std::string> load_quic_module() {
  if (!quic_table()) return std::unexpected(quic_table().error());
  return {};
}

}  // namespace qel::app

// The executable's side of the modules' facades: each table from the module's file.
const qel::net::quic::detail::Module& qel::net::quic::detail::module() {
  static const Module& m = qel::app::or_abort(qel::app::quic_table(), "QUIC_MODULE_FAIL");
  return m;
}

const qel::crypto::OpensslModule& qel::crypto::openssl_module() {
  using Entry = const OpensslModule* (*)();
  static const OpensslModule& m = qel::app::or_abort(
      qel::app::open_table<OpensslModule, Entry>("libqel_ossl.so", "qel_ossl_module", "the OpenSSL module"),
      "OSSL_MODULE_FAIL");
  return m;
}
