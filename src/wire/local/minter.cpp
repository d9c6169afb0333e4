#include "wire/local/minter.hpp"

#include "wire/codec/codec_util_impl.hpp"

namespace qel::wire::msg {

const proto::json::EnumDef<Minter>& enum_def(Minter) {
  static const proto::json::EnumDef<Minter> d{"Minter",
                                              {{Minter::Legacy, "legacy"},
                                               {Minter::Cli, "cli"},
                                               {Minter::Pump, "pump"},
                                               {Minter::Rc, "rc"},
                                               {Minter::Shell, "shell"},
                                               {Minter::Wake, "wake"}}};
  return d;
}

}  // namespace qel::wire::msg
