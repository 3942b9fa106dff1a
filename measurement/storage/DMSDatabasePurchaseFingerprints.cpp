// The fingerprints of purchases already reported.

#include "measurement/storage/DMSDatabase.hpp"

#include "measurement/storage/DMSDatabaseRows.hpp"
#include "measurement/engine/DMSMeasurement.hpp"
#include "measurement/engine/DMSMonitor.hpp"
#include "measurement/engine/DMSPersistedConfig.hpp"
#include "measurement/engine/DMSRemoteConfig.hpp"
#include "measurement/messages/DMSError.hpp"
#include "measurement/messages/DMSMessageFields.hpp"
#include "measurement/messages/DMSParameterChecks.hpp"
#include "measurement/storage/DMSAEU.hpp"
#include "measurement/storage/DMSCategories.hpp"
#include "core/DVUGzip.hpp"
#include "measurement/storage/DMSDataTypeValidator.hpp"
#include "measurement/storage/DMSValue.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/FileManager.hpp"

#include <sqlite3.h>

#include <cmath>
#include <limits>
#include <set>
#include <type_traits>

// Purchase fingerprints.

std::optional<bool> DMSDatabase::insertIfNotDuplicatePurchaseFingerprint(std::string_view fingerprint,
                                                                         plat::Error* error) {
    // An empty fingerprint is reported as not inserted, without opening the store.
    if (fingerprint.empty()) {
        return false;
    }
    if (!openStore("Query numeric result", error)) {
        return std::nullopt;
    }
    plat::Value value{std::string(fingerprint)};
    // One existence check on the fingerprint column; a failed query gives none, telling the caller
    // nothing was decided.
    auto present = sqliteStore_->numberForQuery(
        "SELECT EXISTS (SELECT 1 FROM purchase_transactions WHERE fingerprint = ? LIMIT 1)", {value}, error);
    if (!present) {
        return std::nullopt;
    }
    // Already recorded: a duplicate, so false and nothing is written.
    if (present->boolValue()) {
        return false;
    }
    if (!sqliteStore_->upsertRecord({{"fingerprint", value}}, "purchase_transactions", error)) {
        return std::nullopt;
    }
    // Keeps only the newest 1000 fingerprints by rowid: OFFSET 1000 skips them and LIMIT -1 takes
    // every older row, so with 1001 rows the oldest one goes. A failed prune returns none even
    // though the insert took place.
    auto pruned = sqliteStore_->deleteRecords(
        "purchase_transactions",
        "rowid IN (SELECT rowid FROM purchase_transactions ORDER BY rowid DESC LIMIT -1 OFFSET ?)",
        {plat::Value(1000)}, error);
    if (!pruned) {
        return std::nullopt;
    }
    return true;
}

bool DMSDatabase::deletePurchaseFingerprint(std::string_view fingerprint, plat::Error* error) {
    if (!openStore("Delete records", error)) {
        return false;
    }
    // Succeeds whether or not a row held the fingerprint; none from deleteRecords becomes false.
    return sqliteStore_->deleteRecords("purchase_transactions", "fingerprint = ?",
                                       {plat::Value(std::string(fingerprint))}, error)
        .has_value();
}
