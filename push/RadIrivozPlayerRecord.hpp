#pragma once
// The player record that registration sends for the push player (and, with a few changes, the e-mail
// player): the device, the app, the permission's notification types, the identifiers the device lets the app
// read, the last location when sharing is on, and the tags waiting to be sent.

#include "platform/foundation/Value.hpp"

#include <optional>
#include <string>

// Key by key in the order the service documents. Reading it records the notification types it carries as the
// last ones sent, and takes the last location.
plat::Dictionary radIrivozPlayerRecord(const std::optional<std::string>& userId,
                                       std::optional<plat::Dictionary> tags);
