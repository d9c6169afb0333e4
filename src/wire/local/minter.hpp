// Who minted an operation id. Op ids are unique only together with their minter; a
// request that carries an op id without a minter counts as minted by `legacy`.
#pragma once

#include <cstdint>

namespace qel::proto::json {
template <class E>
struct EnumDef;
}

namespace qel::wire::msg {

enum class Minter : std::uint8_t { Legacy, Cli, Pump, Rc, Shell, Wake };
const proto::json::EnumDef<Minter>& enum_def(Minter);

}  // namespace qel::wire::msg
