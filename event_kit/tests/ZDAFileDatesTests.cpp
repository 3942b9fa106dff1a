// File dates on real threads, where the device clock can be skipped ahead of the file system's (the app's
// `wait`): a creation date reads on the device's clock.

#include "event_kit/ZDAFileUtils.hpp"

#include "platform/dispatch/Backend.hpp"
#include "platform/foundation/FileManager.hpp"
#include "testing/TempAppHome.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ZDAFileDatesTest, AFileWrittenAfterASkipOfTheDeviceClockIsDatedNow) {
    plat::test::TempAppHome home;
    plat::ClockSkip::skipBy(2 * 3600);
    const std::string path = home.root() + "/fresh.log";
    ASSERT_TRUE(plat::writeData(path, plat::Data{1, 2, 3}));
    const double now = plat::Date::now().timeIntervalSince1970();
    const double created =
        ZDAFileUtils::fileCreatedDateAtURL(plat::URL::file(path), plat::Date::distantPast()).timeIntervalSince1970();
    EXPECT_NEAR(created, now, 60) << "two hours apart when the file system's clock is read as the device's";
    const plat::Date fallback(42);
    EXPECT_EQ(ZDAFileUtils::fileCreatedDateAtURL(plat::URL::file(home.root() + "/missing"), fallback), fallback);
}

} // namespace
