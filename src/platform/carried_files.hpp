// The files the executable carries inside itself (its modules and the group watcher)
// and keeps as ordinary files beside itself: each in a directory named by a digest of
// its bytes, so that a binary and the one an update stepped aside never open each
// other's files. Nothing is run from memory: a kernel that keeps memory files
// from holding code, or a /tmp mounted noexec, loads them all the same. A module is
// loaded, and the watcher run, only through the descriptor its bytes were checked
// through, and only when no one else can write its file: a file put in its place
// afterwards is never what runs.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/fd.hpp"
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

// What this executable carries, the directory to write a file into when the one
// beside the executable cannot be written or cannot run code (the state home's), and
// where a module file found spoiled and written again is logged, one line each (none
// without it). Set once, at start.
void carry(std::span<const File> files, std::filesystem::path (*fallback_dir)(),
           void (*note)(std::string_view line) = nullptr);
std::span<const File> files();

// The path of the file carried as `name`, for an executable in `beside`: in its
// qel-modules/, else in the fallback directory, written into the first of them that
// takes it when it is in neither. An executable that carries nothing (a test) finds it
// in modules/ beside itself.
qel::Result<std::filesystem::path, std::string> locate(std::string_view name, const std::filesystem::path& beside);

// Opens the module carried as `name`, located beside the running executable; the
// handle, or why it could not be opened.
qel::Result<void*, std::string> open_module(std::string_view name);

// open_module for an executable in `beside`. In each place locate() looks, in turn,
// the file must be a regular file that only we (or root) can write, in folders no one
// else can write (one that others can is made private again, with a note), holding
// exactly the carried bytes: it is written there when missing, and written again from the
// carried bytes (with a note) when anything else is there. A place whose file system
// does not run code, or whose file the loader refuses, gives way to the next; the
// error names what each place lacked.
qel::Result<void*, std::string> open_module(std::string_view name, const std::filesystem::path& beside);

// The program carried as `name` (the group watcher), located beside the running
// executable, as a descriptor to run it through (fexecve): held to the carried bytes
// in each place as open_module holds a module, so that what runs is what was read. An
// executable that carries nothing (a test) finds it beside itself, unchecked.
qel::Result<Fd, std::string> open_program(std::string_view name);
qel::Result<Fd, std::string> open_program(std::string_view name, const std::filesystem::path& beside);

// Writes every carried file into `dir`/qel-modules (those already there are kept), and
// points `dir`/qel-group-watch at this executable's group watcher. A regular file of
// that name with the same bytes (a build tree) is left as it is.
qel::Result<void, std::string> place(const std::filesystem::path& dir);

}  // namespace qel::platform::carried
