/*
 * Builds message codes from "IID" and a number, and hands out one process-wide logger that is
 * never destroyed.
 */
#include "instance_id/DAVInstanceIDLogger.hpp"

#include "core/DVULogger.hpp"
#include "platform/foundation/NeverDestroyed.hpp"

std::string DAVInstanceIDLogger::formatMessageCode(long code) {
    return DVULoggerMessageCode("IID", code);
}

DAVInstanceIDLogger& DAVInstanceIDSharedLogger() {
    static plat::NeverDestroyed<DAVInstanceIDLogger> logger;
    return *logger;
}
