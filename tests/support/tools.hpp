// The system tools the network namespace tests run (ip, tc, nft). Their packages put
// some in /usr/sbin, which a user's PATH on Debian leaves out: each is found on PATH or
// where the packages install it, or the test is skipped in words.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace qel::test {

// The absolute path of `name`: the first on PATH, else in /usr/sbin or /sbin; none
// when it is nowhere.
std::optional<std::string> tool_path(std::string_view name);

// The path to run `name` by: tool_path, or the bare name when it is nowhere (its spawn
// then fails in the spawn's own words, after a skip was not taken).
std::string tool(std::string_view name);

// PATH with /usr/sbin and /sbin after it where it lacks them: for a program under test
// that runs a tool by its bare name, as the firewall code runs nft.
std::string path_with_system_dirs();

// Why a test that runs `names` is skipped: the first that is nowhere; none when each is
// found.
std::optional<std::string> missing_tool(std::initializer_list<std::string_view> names);

}  // namespace qel::test
