// The upload folder's clean-up on the app's real clock: a skip of the device clock (the app's `wait`) leaves
// freshly written upload files alone, since their dates come from the file system's clock.

#include "core/DVUNetwork.hpp"
#include "platform/dispatch/Backend.hpp"
#include "platform/foundation/AppHome.hpp"
#include "platform/foundation/FileManager.hpp"
#include "testing/TempAppHome.hpp"

#include <gtest/gtest.h>

namespace {

TEST(NetworkTempFilesTest, AFreshFileOutlivesASkipOfTheDeviceClock) {
    plat::test::TempAppHome home;
    auto fetcher = DVUNetworkURLSession::initWithNetworkLoggerDelegate({});
    ASSERT_TRUE(fetcher->ensureTemporaryDirectoryExists());
    const std::string file = fetcher->temporaryFilePathWithSessionID("fresh");
    ASSERT_TRUE(plat::writeData(file, plat::Data{1, 2, 3}));

    plat::ClockSkip::skipBy(2 * 3600);
    fetcher->maybeRemoveTempFilesAtURL(fetcher->networkDirectoryURL(), 3600);
    EXPECT_TRUE(plat::FileManager::defaultManager().fileExists(file));

    // The same file is still judged by its age: with no time to spare it goes.
    fetcher->maybeRemoveTempFilesAtURL(fetcher->networkDirectoryURL(), -1);
    EXPECT_FALSE(plat::FileManager::defaultManager().fileExists(file));
}

} // namespace
