#include "platform/io_error.hpp"

#include <cerrno>
#include <cstring>

namespace qel::platform {

std::string_view kind_name(IoKind k) {
  switch (k) {
    case IoKind::NotFound: return "NotFound";
    case IoKind::PermissionDenied: return "PermissionDenied";
    case IoKind::ConnectionRefused: return "ConnectionRefused";
    case IoKind::ConnectionReset: return "ConnectionReset";
    case IoKind::ConnectionAborted: return "ConnectionAborted";
    case IoKind::NotConnected: return "NotConnected";
    case IoKind::AddrInUse: return "AddrInUse";
    case IoKind::AddrNotAvailable: return "AddrNotAvailable";
    case IoKind::BrokenPipe: return "BrokenPipe";
    case IoKind::AlreadyExists: return "AlreadyExists";
    case IoKind::WouldBlock: return "WouldBlock";
    case IoKind::InvalidInput: return "InvalidInput";
    case IoKind::InvalidData: return "InvalidData";
    case IoKind::TimedOut: return "TimedOut";
    case IoKind::WriteZero: return "WriteZero";
    case IoKind::Interrupted: return "Interrupted";
    case IoKind::UnexpectedEof: return "UnexpectedEof";
    case IoKind::IsADirectory: return "IsADirectory";
    case IoKind::NotADirectory: return "NotADirectory";
    case IoKind::DirectoryNotEmpty: return "DirectoryNotEmpty";
    case IoKind::StorageFull: return "StorageFull";
    case IoKind::OutOfMemory: return "OutOfMemory";
    case IoKind::Unsupported: return "Unsupported";
    case IoKind::Other: return "Other";
  }
  return "Other";
}

IoKind kind_from_errno(int err) {
  switch (err) {
    case EPERM:
    case EACCES: return IoKind::PermissionDenied;
    case ENOENT: return IoKind::NotFound;
    case EINTR: return IoKind::Interrupted;
    case E2BIG:
    case EINVAL: return IoKind::InvalidInput;
    case EAGAIN: return IoKind::WouldBlock;
    case ENOMEM: return IoKind::OutOfMemory;
    case EEXIST: return IoKind::AlreadyExists;
    case ENOTDIR: return IoKind::NotADirectory;
    case EISDIR: return IoKind::IsADirectory;
    case ENOTEMPTY: return IoKind::DirectoryNotEmpty;
    case ENOSPC: return IoKind::StorageFull;
    case EPIPE: return IoKind::BrokenPipe;
    case EADDRINUSE: return IoKind::AddrInUse;
    case EADDRNOTAVAIL: return IoKind::AddrNotAvailable;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET: return IoKind::ConnectionReset;
    case ECONNABORTED: return IoKind::ConnectionAborted;
    case ENOTCONN: return IoKind::NotConnected;
    case ETIMEDOUT: return IoKind::TimedOut;
    case ENOSYS:
    case EOPNOTSUPP: return IoKind::Unsupported;
    default: return IoKind::Other;
  }
}

IoError from_errno(int err) {
  char buf[256];
  const char* msg = strerror_r(err, buf, sizeof buf);
  return IoError{kind_from_errno(err), err, std::string(msg) + " (os error " + std::to_string(err) + ")"};
}

IoError last_os_error() { return from_errno(errno); }

IoError io_error(IoKind kind, std::string text) { return IoError{kind, 0, std::move(text)}; }

}  // namespace qel::platform
