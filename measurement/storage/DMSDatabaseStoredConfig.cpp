// The stored measurement configuration and the time of the last successful fetch.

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

// The stored configuration.

DMSMeasurementConfigFields DMSMeasurementConfigFieldsFromMessage(NANOMessageRef config) {
    // A null message gives the fields as default-constructed.
    DMSMeasurementConfigFields fields;
    if (!config.get()) {
        return fields;
    }
    // The version is read only when present, so an absent version stays unset instead of reading
    // as 0.
    if (NANOHasField(config, DMSPBMeasurementConfig::kVersion)) {
        fields.version = NANOGetInt64(config, DMSPBMeasurementConfig::kVersion);
    }
    fields.appID = NANOGetString(config, DMSPBMeasurementConfig::kAppID);
    fields.adnetAppID = NANOGetString(config, DMSPBMeasurementConfig::kAdnetAppID);
    auto settings = NANOGetArray(config, DMSPBMeasurementConfig::kSettings, &DMSPBSetting::messageClass());
    // An absent settings array and an empty one both leave settings unset. Settings is engaged
    // when the array has elements, and it can still end up empty if none of them is a
    // DMSPBSetting.
    if (settings && !settings->empty()) {
        fields.settings.emplace();
        for (const plat::Value& element : *settings) {
            // Elements of another class are skipped. A setting without a name is kept with an
            // empty name, and its value stays unset when absent.
            if (auto* setting = dynamic_cast<DMSPBSetting*>(element.ifObject())) {
                fields.settings->push_back(DMSConfigSetting{NANOGetString(setting, DMSPBSetting::kName).value_or(""),
                                                            NANOGetString(setting, DMSPBSetting::kValue)});
            }
        }
    }
    auto eventConfigs = NANOGetArray(config, DMSPBMeasurementConfig::kEventConfig, &DMSPBEventConfig::messageClass());
    for (const plat::Value& element : eventConfigs.value_or(plat::Array())) {
        auto* eventConfig = dynamic_cast<DMSPBEventConfig*>(element.ifObject());
        if (!eventConfig) {
            continue;
        }
        DMSEventConfigFields out;
        out.name = NANOGetString(eventConfig, DMSPBEventConfig::kName).value_or("");
        // Each flag and the sampling rate are copied only when the message has them, so
        // DMSPBMeasurementConfigFromFields sets only those again.
        if (NANOHasField(eventConfig, DMSPBEventConfig::kBlacklisted)) {
            out.blacklisted = NANOGetBool(eventConfig, DMSPBEventConfig::kBlacklisted);
        }
        if (NANOHasField(eventConfig, DMSPBEventConfig::kCustomConversion)) {
            out.customConversion = NANOGetBool(eventConfig, DMSPBEventConfig::kCustomConversion);
        }
        if (NANOHasField(eventConfig, DMSPBEventConfig::kSamplingRate)) {
            out.samplingRate = NANOGetInt32(eventConfig, DMSPBEventConfig::kSamplingRate);
        }
        fields.eventConfigs.push_back(std::move(out));
    }
    return fields;
}

// Each optional member is written only when set, and settings or event configs only when
// non-empty. After a round trip through DMSMeasurementConfigFieldsFromMessage, an empty list and
// an absent one both come back as absent. An event config's name is always written, even when
// empty.
std::shared_ptr<DMSPBMeasurementConfig> DMSPBMeasurementConfigFromFields(const DMSMeasurementConfigFields& fields) {
    auto config = DMSPBMeasurementConfig::init();
    if (fields.version) {
        NANOSetInt64(config, DMSPBMeasurementConfig::kVersion, *fields.version);
    }
    if (fields.appID) {
        NANOSetString(config, DMSPBMeasurementConfig::kAppID, plat::Value(*fields.appID));
    }
    if (fields.adnetAppID) {
        NANOSetString(config, DMSPBMeasurementConfig::kAdnetAppID, plat::Value(*fields.adnetAppID));
    }
    if (fields.settings && !fields.settings->empty()) {
        plat::Array settings;
        for (const DMSConfigSetting& setting : *fields.settings) {
            auto message = DMSPBSetting::init();
            NANOSetString(message, DMSPBSetting::kName, plat::Value(setting.name));
            if (setting.value) {
                NANOSetString(message, DMSPBSetting::kValue, plat::Value(*setting.value));
            }
            settings.push_back(plat::Value(plat::rt::ObjectPtr(message)));
        }
        NANOSetArray(config, DMSPBMeasurementConfig::kSettings, settings);
    }
    if (!fields.eventConfigs.empty()) {
        plat::Array eventConfigs;
        for (const DMSEventConfigFields& eventConfig : fields.eventConfigs) {
            auto message = DMSPBEventConfig::init();
            NANOSetString(message, DMSPBEventConfig::kName, plat::Value(eventConfig.name));
            if (eventConfig.blacklisted) {
                NANOSetBool(message, DMSPBEventConfig::kBlacklisted, *eventConfig.blacklisted);
            }
            if (eventConfig.customConversion) {
                NANOSetBool(message, DMSPBEventConfig::kCustomConversion, *eventConfig.customConversion);
            }
            if (eventConfig.samplingRate) {
                NANOSetInt32(message, DMSPBEventConfig::kSamplingRate, static_cast<int32_t>(*eventConfig.samplingRate));
            }
            eventConfigs.push_back(plat::Value(plat::rt::ObjectPtr(message)));
        }
        NANOSetArray(config, DMSPBMeasurementConfig::kEventConfig, eventConfigs);
    }
    return config;
}

// Fails with code 1 for a config with no encoding or an empty one, then for one without a
// non-empty app ID. Only after both checks is the app_metadata row with rowid 1 updated.
bool DMSDatabase::updateRemoteConfig(NANOMessageRef config, plat::Error* error) {
    auto encoding = databaseEncoding(config);
    if (!DMSRequire(encoding.has_value(), error, 1, "Invalid measurement config data")) {
        return false;
    }
    auto appID = NANOGetString(config, DMSPBMeasurementConfig::kAppID);
    if (!DMSRequire(appID && !appID->empty(), error, 1, "Missing Razoza app ID in measurement configuration")) {
        return false;
    }
    // The encoded config and the current clock time go into one record, so remote_config_timestamp
    // marks when this config was stored.
    return updateDataType(true, "app_metadata", "rowid", plat::Value("1"), error, [&] {
        return std::optional<DMSRecord>(
            DMSRecord{{"remote_config_data", *encoding}, {"remote_config_timestamp", plat::Clock::now()}});
    });
}

// Goes through the message form, so a fields value must carry a non-empty appID to be stored, just
// as a message must.
bool DMSDatabase::updateRemoteConfig(const DMSMeasurementConfigFields& config, plat::Error* error) {
    return updateRemoteConfig(DMSPBMeasurementConfigFromFields(config), error);
}

// Writes only remote_config_timestamp in the same row and leaves the stored config as it is.
bool DMSDatabase::updateRemoteConfigSuccessfulTimestamp(double timestamp, plat::Error* error) {
    return updateDataType(true, "app_metadata", "rowid", plat::Value("1"), error, [&] {
        return std::optional<DMSRecord>(DMSRecord{{"remote_config_timestamp", timestamp}});
    });
}

// Reads the first app_metadata row. No row, or a remote_config_data that is missing, not bytes or
// empty, gives null with no error set here. An error comes only from the query itself or, with
// code 2, from bytes that do not decode.
std::shared_ptr<DMSPBMeasurementConfig> DMSDatabase::queryMeasurementConfigWithError(plat::Error* error) {
    if (!openStore("Query records", error)) {
        return nullptr;
    }
    auto rows = sqliteStore_->recordsForQuery("SELECT remote_config_data FROM app_metadata LIMIT 1", {}, error);
    if (!rows || rows->empty()) {
        return nullptr;
    }
    auto data = databaseBytesColumn((*rows)[0], "remote_config_data");
    if (!data) {
        return nullptr;
    }
    auto config = DMSPBDecode<DMSPBMeasurementConfig>(*data);
    DMSRequire(config != nullptr, error, 2, "Remote config data is corrupted");
    return config;
}

// Nothing stored and a failed read both give nullopt. Only error, when the failure set it, tells
// the two apart.
std::optional<DMSMeasurementConfigFields> DMSDatabase::queryMeasurementConfig(plat::Error* error) {
    auto config = queryMeasurementConfigWithError(error);
    if (!config) {
        return std::nullopt;
    }
    return DMSMeasurementConfigFieldsFromMessage(config);
}

// Reads the column that both updateRemoteConfig and updateRemoteConfigSuccessfulTimestamp write,
// so it holds whichever of the two wrote last.
std::optional<double> DMSDatabase::lastRemoteConfigUpdateTimestamp(plat::Error* error) {
    return doubleForQuery("SELECT remote_config_timestamp FROM app_metadata LIMIT 1", error);
}
