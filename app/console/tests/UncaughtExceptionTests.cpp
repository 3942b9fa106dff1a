// portal-app's end on an uncaught exception: what the app had queued for its files reaches the disk first, as
// a quit writes it. A diagnostics report is a log event queued for the core's log file; without the write at
// the end it was lost whenever the exception came before the logger's queue ran.

#include "app/console/UncaughtException.hpp"
#include "core/DAVZarezuveLogger.hpp"
#include "platform/dispatch/Backend.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/FileManager.hpp"
#include "testing/TempAppHome.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// The log file of the report's account and source, and its size; 0 when there is none.
uint64_t reportFileSize(const std::string& logs) {
    const std::string folder = logs + "/greenhouse/137";
    auto names = plat::FileManager::defaultManager().contentsOfDirectory(folder);
    if (!names || names->size() != 1) {
        return 0;
    }
    auto data = plat::readData(folder + "/" + names->front());
    return data ? data->size() : 0;
}

std::shared_ptr<DLCPBLogEvent> reportEvent() {
    auto event = DLCPBLogEvent::init();
    NANOSetBytes(event, DLCPBLogEvent::kSourceExtension, plat::Value(plat::Data{1, 2, 3, 4}));
    return event;
}

TEST(UncaughtExceptionDeathTest, ALogEventQueuedJustBeforeIsOnDisk) {
    // Forked where it stands, so the child writes under the parent's folder (one thread: the virtual backend).
    GTEST_FLAG_SET(death_test_style, "fast");
    plat::test::TempAppHome home;
    const std::string logs = home.root() + "/logs";
    // Raised on the main thread, the logger's queue still runs while the end waits for it; raised on the
    // logger's own queue, nothing can wait for it and the event is written by the failing thread.
    for (const bool onLoggerQueue : {false, true}) {
        SCOPED_TRACE(onLoggerQueue ? "raised on the logger's queue" : "raised on the main thread");
        (void)plat::FileManager::defaultManager().removeItem(logs);
        EXPECT_DEATH(
            {
                console::installUncaughtExceptionEnd();
                DAVZarezuveLogger::Setup setup;
                setup.logDirectory = logs;
                auto logger = DAVZarezuveLogger::make(setup);
                if (onLoggerQueue) {
                    logger->queue()->async([logger]() noexcept {
                        logger->logEvent(reportEvent(), 137, "greenhouse");
                        plat::Exception::raise("PortalTestException", "raised on the logger's queue");
                    });
                    plat::Virtual::runUntilIdle();
                } else {
                    logger->logEvent(reportEvent(), 137, "greenhouse");
                    []() noexcept { plat::Exception::raise("PortalTestException", "raised on the main thread"); }();
                }
            },
            "the app terminated: uncaught exception PortalTestException");
        EXPECT_GT(reportFileSize(logs), 0u);
    }
}

} // namespace
