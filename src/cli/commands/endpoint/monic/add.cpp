// `qel endpoint monic add`: write a monic this endpoint does not hold yet.
#include "cli/commands/endpoint/defs_endpoint_monic.hpp"
#include "cli/commands/endpoint/monic/write_args.hpp"
#include "cli/core/output.hpp"
#include "cli/core/stdin_read.hpp"
#include "platform/clock.hpp"
#include "proto/text.hpp"
#include "store/context/monic.hpp"

namespace qel::cli {

// Writes monics from stdin into an endpoint's store, one or a whole batch. write_monics carries
// the shared logic, and its update flag decides whether an id must be free or already taken. Input
// of either shape is first turned into one list of items, then each item is looked up, judged and
// written in turn. verb_run calls it with update off.
const argparse::Form<MonicAdd>& verb_form(std::type_identity<MonicAdd>) {
  static const auto f = argparse::form<MonicAdd>(
      argparse::cmd("add")
          .about("Write a monic this endpoint does not hold yet")
          .more("The body is read from stdin. Refuses when the id is already taken — replacing an existing monic "
                "is `update`, so a typo'd id or a re-run script cannot quietly change one.")
          .more("Pass --batch to write several at once from one stdin payload instead."),
      monic_write_args<MonicAdd>("The id of the monic to write", "The trigger set: " + monic_triggers_example));
  return f;
}

// Problems with the owner, the store or the input stop the run before anything is written. Later
// problems belong to one item: it is reported and skipped, and the rest go on.
int write_monics(bool update, const std::optional<std::string>& given, const std::optional<std::string>& target,
                 const std::optional<std::string>& triggers, bool batch) {
  auto owner_opt = monic_owner(given);
  if (!owner_opt) return 1;
  const std::string owner = *owner_opt;
  auto store = monic_store();
  if (!store) return 1;
  auto err = [](const std::string& s) { proto::oneline::emit(s); };
  // Read before the arguments are checked, so a missing --target is reported only after stdin has
  // been consumed.
  auto input = read_stdin_checked();
  if (!input) {
    err("MONIC_STDIN: could not read the body from stdin: " + input.error());
    return 1;
  }
  std::vector<store::MonicSpecJson> items;
  if (batch) {
    // The whole array must parse before the first write, so a malformed payload writes nothing. In
    // this mode target and triggers are not looked at.
    auto parsed = store::MonicSpecJson::read_list(*input);
    if (!parsed) {
      err("MONIC_BATCH: --batch reads stdin as a JSON array of monics, e.g. "
          "[{\"id\":\"note-1\",\"triggers\":[…],\"text\":\"…\"}] — " +
          parsed.error().text());
      return 1;
    }
    if (parsed->empty()) {
      err("MONIC_BATCH: the payload is an empty array — nothing to write");
      return 1;
    }
    items = std::move(*parsed);
  } else {
    if (!target || !triggers) {
      err("MONIC_USAGE: --target and --triggers are required without --batch");
      return 1;
    }
    auto parsed = store::Trigger::read_list(*triggers);
    if (!parsed) {
      err("MONIC_TRIGGERS: --triggers must be a JSON array of matchers, e.g. "
          "[{\"kind\":\"sender\",\"pattern\":\"mallory\"}] — " +
          parsed.error().text());
      return 1;
    }
    // A single write becomes a list of one, with all of stdin as its text, so both modes go
    // through the same loop below.
    items.push_back({*target, std::move(*parsed), *input});
  }
  bool failed = false;
  // Earlier items are already written when a later one fails, and they are not rolled back. For
  // three items where the second is refused, the first and third are still written and the exit
  // code is 1.
  for (auto& item : items) {
    const std::string& id = item.id;
    // Two layers come back: an outer error means the lookup failed, while an inner empty value
    // means no readable record was found.
    auto existing = store::monic::load_one(*store, owner, id);
    if (!existing) {
      err("MONIC_FAIL:" + owner + ": " + id + ": " + existing.error().text);
      failed = true;
      continue;
    }
    if (*existing) {
      if (!update) {
        err("MONIC_EXISTS:" + owner + ": already holds the monic " + id + ": " + proto::text::debug_str((*existing)->text) +
            " — replace it with: qel endpoint monic update --target " + id + " --triggers '[…]'");
        failed = true;
        continue;
      }
    } else {
      // An empty lookup alone does not prove that the id is free, as the record may exist but be
      // unreadable. Asking for existence separately keeps `add` from silently overwriting such a
      // record.
      auto present = store::monic::exists(*store, owner, id);
      if (!present) {
        err("MONIC_FAIL:" + owner + ": " + id + ": " + present.error().text);
        failed = true;
        continue;
      }
      if (*present && !update) {
        err("MONIC_UNREADABLE:" + owner + ": holds an UNREADABLE record under " + id +
            " — its content cannot be read for you to judge what replacing it would cost, so replace it deliberately "
            "with: qel endpoint monic update --target " +
            id + " --triggers '[…]', or drop it with: qel endpoint monic remove --target " + id);
        failed = true;
        continue;
      }
      // Only an update gets here with a record present, since `add` was turned away above. The
      // note tells the user that the replaced content could not be read.
      if (*present) print_stdout("(replacing an unreadable record under " + id + ")\n");
      // The mirror of the MONIC_EXISTS refusal: an update must have something to replace, so a
      // mistyped id does not create a new monic.
      if (!*present && update) {
        err("MONIC_ABSENT:" + owner + ": holds no monic " + id +
            " to replace — write the first one with: qel endpoint monic add --target " + id + " --triggers '[…]'");
        failed = true;
        continue;
      }
    }
    const std::uint64_t set_ms = platform::clock::now_ms();
    // Only a notice; the monic is still written. It has to come before the write, which moves the
    // triggers out of the item.
    if (item.triggers.empty()) print_stdout("(monic " + id + " has no triggers — nothing will reveal it)\n");
    auto w = store::monic::write_monic(*store, owner, id, std::move(item.triggers), item.text, set_ms,
                                       store::MonicOrigin::Manual);
    if (!w) {
      err("MONIC_FAIL:" + owner + ": " + id + ": " + w.error().text);
      failed = true;
      continue;
    }
    // Prints the text from the record that the write returned, not the text that was read in.
    print_stdout(owner + " now holds the monic " + id + ": " + w->text + "\n");
  }
  return failed ? 1 : 0;
}

int verb_run(const MonicAdd& c, const Invocation&) { return write_monics(false, c.owner, c.target, c.triggers, c.batch); }

}  // namespace qel::cli
