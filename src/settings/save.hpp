#pragma once

// Saving what the settings view sends: secrets into the desktop keyring (or, when there is no
// Secret Service, into the settings file), everything else into the settings file. The values in
// force do not change: they are read again at the next start.

#include <expected>
#include <functional>
#include <map>
#include <string>

#include "settings/secret_binding.hpp"
#include "settings/settings.hpp"

namespace qelto_tools_lib {

struct SaveResult {
  Settings saved;                // as the next start will read it, with the sources
  bool secrets_in_file = false;  // the settings file holds a secret: no Secret Service answered
};

// `current` is what is configured now (with its sources and its file); `next` holds the value of
// every key, where a key set by the environment keeps its value and is not written; `secrets`
// says what becomes of each secret (Keep when not listed).
//
// Secrets go to the keyring first: a replaced one is stored there, a cleared one removed, and one
// kept from the settings file moves there. When no Secret Service answers, a replaced or kept
// secret goes to the settings file instead. Then the file is written: each key that is not set
// by the environment and differs from its default (an environment key keeps whatever the file
// had), through a temporary file renamed over it, mode 0600. Fails before touching the file when
// the keyring refuses, or when the file cannot be read or written; the text never holds a secret.
std::expected<SaveResult, std::string> save_settings(
    const Settings& current, const Settings& next,
    const std::map<std::string, SecretChange, std::less<>>& secrets);

}  // namespace qelto_tools_lib
