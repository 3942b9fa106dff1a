#pragma once
// What the files of DMSSqliteStore share and nothing outside them uses: the monitor they report to.

#include "measurement/engine/DMSMeasurement.hpp"
#include "measurement/engine/DMSMonitor.hpp"

inline DMSMonitor& storeMonitor() {
    return DMSMeasurement::monitor();
}
