// `qel endpoint monic update`: replace a monic this endpoint holds.
#include "cli/commands/endpoint/defs_endpoint_monic.hpp"
#include "cli/commands/endpoint/monic/write_args.hpp"

namespace qel::cli {

// The help text is put together inside the function, on first call, because monic_triggers_example
// is a string built at program start and joining it at namespace scope would depend on
// initialisation order.
const argparse::Form<MonicUpdate>& verb_form(std::type_identity<MonicUpdate>) {
  static const auto f = argparse::form<MonicUpdate>(
      argparse::cmd("update")
          .about("Replace a monic this endpoint holds")
          .more("The body is read from stdin. Refuses when there is none under that id — writing a first one is "
                "`add`. A monic is stated whole, so an update replaces the record rather than amending it.")
          .more("Pass --batch to replace several at once from one stdin payload."),
      monic_write_args<MonicUpdate>("The id of the monic to replace",
                                    "The new trigger set: " + monic_triggers_example));
  return f;
}

// The form guarantees either --batch or both --target and --triggers, never a mixture, so
// write_monics can choose its input by the batch flag.
int verb_run(const MonicUpdate& c, const Invocation&) {
  return write_monics(true, c.owner, c.target, c.triggers, c.batch);
}

}  // namespace qel::cli
