// The files the executable carries inside itself (its modules and the group watcher)
// and keeps as ordinary files beside itself: each in a directory named by a digest of
// its bytes, so that a binary and the one an update stepped aside never open each
// other's files. Nothing is run from memory: a kernel that keeps memory files
// from holding code, or a /tmp mounted noexec, loads them all the same.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace qel::platform::carried {

struct File {
  std::string_view name;    // how callers ask for it: "libqel_quic.so", "qel-group-watch"
  std::string_view digest;  // of its bytes: the directory it is kept in
  std::span<const unsigned char> bytes;
};

// Where the files live beside an executable in `dir`.
inline constexpr std::string_view kDirName = "qel-modules";
// The group watcher, by the name the daemon looks for beside itself.
inline constexpr std::string_view kGroupWatch = "qel-group-watch";

// What this executable carries, and the directory to write a file into when the one
// beside the executable cannot be written (the state home's). Set once, at start.
void carry(std::span<const File> files, std::filesystem::path (*fallback_dir)());
std::span<const File> files();

// The path of the file carried as `name`, for an executable in `beside`: in its
// qel-modules/, else in the fallback directory, written into the first of them that
// takes it when it is in neither. An executable that carries nothing (a test) finds it
// in modules/ beside itself.
qel::Result<std::filesystem::path, std::string> locate(std::string_view name, const std::filesystem::path& beside);

// Opens the module carried as `name`, located beside the running executable; the
// handle, or why it could not be opened.
qel::Result<void*, std::string> open_module(std::string_view name);

// Writes every carried file into `dir`/qel-modules (those already there are kept), and
// points `dir`/qel-group-watch at this executable's group watcher. A regular file of
// that name with the same bytes (a build tree) is left as it is.
qel::Result<void, std::string> place(const std::filesystem::path& dir);

}  // namespace qel::platform::carried
