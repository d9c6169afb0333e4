// I/O errors as values: a kind from a fixed errno table plus the OS text.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace qel::platform {

enum class IoKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  UnexpectedEof,
  IsADirectory,
  NotADirectory,
  DirectoryNotEmpty,
  StorageFull,
  OutOfMemory,
  Unsupported,
  Other,
};

struct IoError {
  IoKind kind = IoKind::Other;
  int os_code = 0;   // errno, 0 when the error did not come from the OS
  std::string text;  // "strerror (os error N)" or the custom text

  bool is(IoKind k) const { return kind == k; }
};

// The kind's name as shown in log lines ("PermissionDenied", "NotFound", ...).
std::string_view kind_name(IoKind k);
IoKind kind_from_errno(int err);
// From errno: the kind by the table, text "strerror (os error N)".
IoError from_errno(int err);
// The text of a filesystem call's error code, as from_errno writes it.
inline std::string error_text(const std::error_code& ec);
IoError last_os_error();
// A custom error of a kind with our own text.
IoError io_error(IoKind kind, std::string text);

inline std::string error_text(const std::error_code& ec) { return from_errno(ec.value()).text; }

}  // namespace qel::platform
