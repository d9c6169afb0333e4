// Where a presented invite code must be redeemed, from local state only: a text that
// is not a sealed code is redeemed here unchanged; a sealed one is opened with the
// seeds of this machine's subnets and its route tag looked up among the nodes that
// subnet's registry knows.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace qel::cli::wansend {

struct CodeNotSealed {};
struct CodeLocal {
  std::string code;  // 20 hex digits
};
struct CodeRemote {
  std::string node;
  std::string code;
};
struct CodeUnreadable {};
struct CodeNoRoute {
  std::string subnet;
  std::string prefix;  // 8 hex digits
};
struct CodeAmbiguous {
  std::string text;
};
struct CodeFailed {
  std::string text;
};
using KnockCodeRoute =
    std::variant<CodeNotSealed, CodeLocal, CodeRemote, CodeUnreadable, CodeNoRoute, CodeAmbiguous, CodeFailed>;

// Takes the text exactly as given. Loading this node's key may mint it.
KnockCodeRoute resolve_knock_code(std::string_view text);

}  // namespace qel::cli::wansend
