#pragma once
// What the database's table files share: the monitor they log to, a message's encoding as stored, and a
// non-empty blob column read from a row.

#include "measurement/engine/DMSMeasurement.hpp"
#include "measurement/engine/DMSMonitor.hpp"
#include "measurement/messages/DMSPBMessages.hpp"
#include "measurement/storage/DMSSqliteStore.hpp"
#include "platform/foundation/Value.hpp"

#include <optional>

inline DMSMonitor& databaseMonitor() {
    return DMSMeasurement::monitor();
}

// None for no message or an empty encoding.
inline std::optional<plat::Data> databaseEncoding(NANOMessageRef message) {
    if (!message.get()) {
        return std::nullopt;
    }
    auto encoding = message.get()->protoBuffer();
    if (!encoding || encoding->empty()) {
        return std::nullopt;
    }
    return encoding;
}

inline std::optional<plat::Data> databaseBytesColumn(const DMSRecord& row, const char* column) {
    const plat::Value* value = row.find(column);
    if (!value || !value->isData() || value->asData().empty()) {
        return std::nullopt;
    }
    return value->asData();
}
