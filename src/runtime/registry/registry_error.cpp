/*
 * Turns a RegistryError into the single text shown to the user. The kind selects the wording and
 * decides which of the strings a, b and c are read, so an error must be built with its strings in
 * the slots its kind expects.
 */
#include "runtime/registry/registry_error.hpp"

namespace qel::runtime::registry {

std::string RegistryError::display() const {
  switch (kind) {
    case Kind::Io: return "io: " + a;
    case Kind::Manifest: return "manifest invalid: " + manifest.one_line();
    case Kind::NotRegistered: return "adapter not registered: " + a;
    case Kind::CorruptRecord: return "corrupt adapter record: " + a;
    case Kind::InvalidProfileName:
      return "invalid profile name '" + a + "' (no ':', path separators, or whitespace)";
    case Kind::LocalProfileShadowsShipped:
      return "local profile '" + a + "' would shadow a shipped profile of the same name";
    case Kind::LocalProfileNotFound: return "local profile not found: " + a;
    case Kind::ShippedProfileReadOnly:
      return "profile '" + a + "' is shipped (adapter-owned); only local profiles are editable";
    case Kind::InvalidStringsPointer: return "invalid [strings] file pointer: " + a;
    case Kind::PointerManifestMissing:
      return "adapter '" + a + "' is registered as a pointer but its manifest is not present yet at " + b +
             " \u2014 the adapter's binary/manifest has not been extracted/downloaded. Complete the install (e.g. "
             "re-run the installer or `qel adapter add`) so the source tree exists, then retry.";
    // The strings are not printed in slot order: with b "1.2" and c "1.4" the text asks for 1.4 or
    // newer and reports 1.2 as running.
    case Kind::IncompatibleCore:
      return "adapter '" + a + "' requires qel-core " + c + " or newer, but this machine runs qel-core " + b +
             ". Update qel-core first (`qel update`), then retry.";
  }
  // Reached only for a kind value outside the enumerators, since each of them returns above.
  return a;
}

}  // namespace qel::runtime::registry
