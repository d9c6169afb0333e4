// The command tree: the root `qel`, its 25 top-level commands (defs_root.cpp) and
// the arguments and subcommands of each, one file per command or group
// (defs_<group>.cpp), each registered in defs_index.cpp.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "cli/args/argparse.hpp"
#include "proto/version.hpp"

namespace qel::cli::defs {

inline constexpr std::string_view program_name = "qel";
inline constexpr std::string_view program_version = proto::program_version;

// The top-level command names in declaration order (the order of `Commands`).
inline constexpr std::array<std::string_view, 25> top_level_names = {
    "send", "ring",   "seal",  "ready", "whoami", "subnet",  "how-to", "endpoint", "rc",
    "go",   "grant",  "adapter", "shell", "notif", "update", "docs",   "serve",    "msg",
    "fetch", "install", "api",  "node",  "knock", "qel",    "spool-audit"};

// A definer completes one top-level command: its arguments and subcommands.
using Definer = void (*)(argparse::CmdDef& command);
struct GroupDefiner {
  std::string_view command;  // a top-level name
  Definer define;
};

// Every registered definer (defs_index.cpp).
std::span<const GroupDefiner> group_definers();

// The root with its global switch and the top-level commands, names and help texts
// only (defs_root.cpp).
argparse::CmdDef top_level_tree();

// The whole tree: the top level completed by every definer, names filled in.
argparse::CmdDef build_cli();

// defs_messaging.cpp
void define_send(argparse::CmdDef& send);
void define_ring(argparse::CmdDef& ring);

}  // namespace qel::cli::defs
