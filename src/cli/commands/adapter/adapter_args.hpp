// What the adapter verbs share: the help texts of the option and --manifest arguments.
#pragma once

namespace qel::cli::adapter {

inline constexpr const char* option_help = "`<adapter>` or `<adapter>:<profile>`";
inline constexpr const char* manifest_help =
    "Pin the manifest **file** for the proof (overrides `<dir>/manifest.toml`; absent `--dir`, its parent dir is the "
    "install dir). Lets a bare-file `gh_release` adapter proof without staging an extracted install";

}  // namespace qel::cli::adapter
