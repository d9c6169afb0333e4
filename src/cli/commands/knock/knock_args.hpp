// What the knock verbs share: the four options of a knock, bound to any record that
// has their fields (the bare form and `knock send`), and the help texts used twice.
#pragma once

#include <string>
#include <vector>

#include "cli/args/argparse.hpp"

namespace qel::cli::knock {

inline const std::string surfaces_value = "S1,S2|ALL";
inline const std::string id_help = "The knock id, as shown by `qel knock list`";

// The parser leaves the choice between the two directions to the handler.
template <class Rec>
std::vector<argparse::Bound<Rec>> options_with(argparse::Bound<Rec> target) {
  using argparse::Arg;
  std::vector<argparse::Bound<Rec>> args;
  args.push_back(std::move(target));
  args.push_back(Arg::opt("surfaces", &Rec::surfaces)
                     .value_name(surfaces_value)
                     .help("Surfaces to request: a comma list, or ALL. Case is ignored; an unrecognised name "
                           "is refused and the known ones are listed. A knock asks for MSG by default — only "
                           "use --surfaces if you need more than MSG"));
  args.push_back(Arg::opt("for_endpoint", &Rec::for_endpoint)
                     .long_name("for")
                     .value_name("ENDPOINT")
                     .help("Knock on behalf of a local endpoint (verified to exist here)"));
  args.push_back(Arg::flag("send_only", &Rec::send_only)
                     .help("Ask to reach them, and deliberately not the reverse. Required unless you choose "
                           "--send-receive: a knock must say which way reach runs for YOUR side"));
  args.push_back(Arg::flag("send_receive", &Rec::send_receive)
                     .help("Also open YOUR OWN side to them, so reach runs both ways the moment they answer. "
                           "Written by your own daemon, only for the endpoint you knocked, and only once"));
  return args;
}

}  // namespace qel::cli::knock
