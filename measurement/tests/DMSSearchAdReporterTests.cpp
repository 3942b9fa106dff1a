// Search-ad attribution in virtual time against the service stand-in: the daily retry schedule and its
// limit, the sample answer retried, an answer stored and reported once, and the absent service.

#include "measurement/engine/DMSPersistedConfig.hpp"
#include "measurement/engine/DMSScheduler.hpp"
#include "measurement/engine/DMSSearchAdReporter.hpp"
#include "measurement/storage/DMSAEU.hpp"
#include "measurement/storage/DMSUserDefaults.hpp"
#include "measurement/tests/MeasurementTestSupport.hpp"
#include "platform/device/SearchAdsClient.hpp"
#include "platform/dispatch/Backend.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/Faults.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/PropertyList.hpp"
#include "testing/TempAppHome.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

using plat::SearchAdsClientDriver;

class DMSSearchAdReporterTest : public ::testing::Test {
protected:
    void SetUp() override {
        config = DMSPersistedConfig::initWithSuiteName("search-ad-test");
        ASSERT_TRUE(config);
    }
    std::shared_ptr<DMSSearchAdReporter> make() {
        auto reporter = DMSSearchAdReporter::initWithWorkerQueue(scheduler.workerQueue(), config.get());
        if (reporter) {
            reporter->setSearchAdReporterEnabled(true);
        }
        return reporter;
    }
    std::vector<dms::test::InternalEvent> campaigns() const {
        std::vector<dms::test::InternalEvent> found;
        for (const auto& event : recorder.events) {
            if (event.name == "_cmp") {
                found.push_back(event);
            }
        }
        return found;
    }
    size_t countOf32(int64_t code) const {
        auto codes = monitor.codes();
        return static_cast<size_t>(std::count(codes.begin(), codes.end(), code));
    }
    static void days(double count) {
        plat::Virtual::advanceBy(count * 86400);
        plat::Virtual::runUntilIdle();
    }

    plat::test::TempAppHome home;
    dms::test::MonitorRecorder monitor;
    dms::test::InternalEventRecorder recorder;
    DMSScheduler scheduler{"search-ad-worker"};
    std::unique_ptr<DMSPersistedConfig> config;
};

TEST_F(DMSSearchAdReporterTest, WithoutTheServiceTheReporterDoesNothing) {
    auto reporter = make();
    ASSERT_TRUE(reporter);
    reporter->start();
    days(2);
    EXPECT_EQ(monitor.codes(), std::vector<int64_t>{32003});
    EXPECT_EQ(config->searchAdRetryCount(), 0);
}

TEST_F(DMSSearchAdReporterTest, TheNinthRetryIsTheLastAndTheTenthIsNeverMade) {
    SearchAdsClientDriver::install();
    config->setSearchAdRetryCount(10);
    EXPECT_FALSE(make());
    config->setSearchAdRetryCount(9);
    auto reporter = make();
    ASSERT_TRUE(reporter);
    reporter->start();
    SearchAdsClientDriver::queueAttributionAnswer({plat::Value(), plat::Error{"ADClientError", 1, {}}});
    days(1);
    EXPECT_EQ(SearchAdsClientDriver::requestCount(), 1);
    EXPECT_EQ(config->searchAdRetryCount(), 10);
    EXPECT_EQ(countOf32(32010), 1u);
    EXPECT_EQ(countOf32(32007), 1u);
    EXPECT_FALSE(reporter->searchAdReporterAlarm());
    days(3);
    EXPECT_EQ(SearchAdsClientDriver::requestCount(), 1);
}

TEST_F(DMSSearchAdReporterTest, TheNextLookupWaitsADaySinceTheLastOne) {
    SearchAdsClientDriver::install();
    config->setLastSearchAdLookUpTimestamp(plat::Clock::now() - 100);
    auto reporter = make();
    reporter->start();
    auto when = reporter->searchAdReporterAlarm()->scheduledTimestamp();
    ASSERT_TRUE(when);
    EXPECT_NEAR(when->timeIntervalSince1970() - plat::Clock::now(), 86300, 1e-3);
}

TEST_F(DMSSearchAdReporterTest, ASampleAnswerIsRetriedAndTheRealOneReportedOnceWithTheClickTime) {
    SearchAdsClientDriver::install();
    config->setFirstOpenTimestampMilliseconds(1700000000000);
    // Never asked before: the first lookup is due at once.
    SearchAdsClientDriver::queueAttributionAnswer({SearchAdsClientDriver::sampleAttributionDetails(), {}});
    auto reporter = make();
    reporter->start();
    days(0);
    EXPECT_EQ(SearchAdsClientDriver::requestCount(), 1);
    EXPECT_EQ(countOf32(32012), 1u);
    EXPECT_TRUE(campaigns().empty());
    EXPECT_FALSE(config->searchAdCampaignValue());
    SearchAdsClientDriver::queueAttributionAnswer(
        {SearchAdsClientDriver::attributionDetails(true, "Spring", "portal app"), {}});
    days(1);
    EXPECT_EQ(SearchAdsClientDriver::requestCount(), 2);
    const auto events = campaigns();
    ASSERT_EQ(events.size(), 1u);
    const plat::Dictionary& p = events[0].parameters;
    EXPECT_EQ(events[0].origin, "auto");
    EXPECT_EQ(p.find("source")->asString(), "Apple");
    EXPECT_EQ(p.find("medium")->asString(), "search");
    EXPECT_EQ(p.find("campaign")->asString(), "Spring");
    EXPECT_EQ(p.find("term")->asString(), "portal app");
    EXPECT_EQ(p.find("click_timestamp")->integerValue(), 1699999999999);
    ASSERT_TRUE(config->searchAdCampaignValue());
    EXPECT_TRUE(config->searchAdCampaignValue()->boolValue());

    // A late second answer is not reported again; nor is a new reporter made.
    reporter->logCampaignEventWithSearchAdCampaign(true, std::string("Other"), std::nullopt);
    EXPECT_EQ(countOf32(32008), 1u);
    EXPECT_EQ(campaigns().size(), 1u);
    days(2);
    EXPECT_EQ(SearchAdsClientDriver::requestCount(), 2);
    EXPECT_FALSE(make());
}

// An answer already reported, kept in a file that cannot be read now, is no answer never given: the launch
// asks nothing and reports nothing, and writes nothing over the file.
TEST_F(DMSSearchAdReporterTest, AnAnswerThatCannotBeReadNowIsNotAskedForAgain) {
    SearchAdsClientDriver::install();
    const std::string path = DMSPreferencesFilePath("search-ad-test");
    ASSERT_TRUE(
        plat::FileManager::defaultManager().createDirectory(path.substr(0, path.rfind('/')), true).ok());
    auto bytes = plat::PropertyListSerialization::data(
        plat::Value(
            plat::Dictionary{{"/razoza/measurement/is_search_ad_campaign", plat::Value(true)},
                             {"/razoza/measurement/search_ad_number_of_retries", plat::Value(int64_t{1})}}),
        plat::PropertyListSerialization::Format::Binary);
    ASSERT_TRUE(bytes.ok());
    ASSERT_TRUE(plat::writeData(path, *bytes).ok());
    plat::sim::Faults::fail("file.open", path.substr(0, path.size() - 6) + "[.]plist", EACCES,
                            plat::sim::Faults::kAlways);
    SearchAdsClientDriver::queueAttributionAnswer(
        {SearchAdsClientDriver::attributionDetails(true, "Spring", "portal app"), {}});
    auto reporter = make();
    ASSERT_TRUE(reporter);
    reporter->start();
    days(2);
    EXPECT_EQ(SearchAdsClientDriver::requestCount(), 0);
    EXPECT_TRUE(campaigns().empty());
    plat::sim::Faults::reset();
    const auto after = plat::readData(path);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(*after, *bytes) << "written over the file";
}

// A first open ahead of the clock (the clock was set back since, even by a second) is no damage: the campaign
// still carries the click time just before it, where it used to be dropped with the first open.
TEST_F(DMSSearchAdReporterTest, AFirstOpenAheadOfTheClockKeepsTheClickTime) {
    const int64_t ahead = static_cast<int64_t>(plat::Clock::now() * 1000) + 1000;
    config->setFirstOpenTimestampMilliseconds(ahead);
    auto reporter = make();
    ::testing::internal::CaptureStderr();
    reporter->logCampaignEventWithSearchAdCampaign(true, std::string("Spring"), std::nullopt);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    const auto events = campaigns();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(events[0].parameters.find("click_timestamp"));
    EXPECT_EQ(events[0].parameters.find("click_timestamp")->integerValue(), ahead - 1);
}

// The lookup's time and count and the answer are on disk as they are stored: a launch killed right after a
// lookup or the campaign's report would otherwise ask again at once, past the limit of asks, or report the
// campaign a second time.
TEST_F(DMSSearchAdReporterTest, TheLookupsAndTheAnswerAreOnDiskAsTheyAreStored) {
    SearchAdsClientDriver::install();
    SearchAdsClientDriver::queueAttributionAnswer(
        {SearchAdsClientDriver::attributionDetails(true, "Spring", "portal app"), {}});
    auto reporter = make();
    reporter->start();
    days(0);
    ASSERT_EQ(campaigns().size(), 1u);
    auto bytes = plat::readData(DMSPreferencesFilePath("search-ad-test"));
    ASSERT_TRUE(bytes);
    auto stored = plat::PropertyListSerialization::dictionary(*bytes);
    ASSERT_TRUE(stored);
    for (const char* key :
         {"/razoza/measurement/is_search_ad_campaign", "/razoza/measurement/search_ad_last_attempt_timestamp",
          "/razoza/measurement/search_ad_number_of_retries"}) {
        EXPECT_TRUE(stored->find(key)) << key;
    }
}

// A stored answer that is no yes or no (a text, a number other than 0 or 1) stopped the lookup for good, as
// if the campaign had been reported: it is said once and the lookup runs, reporting the campaign.
TEST_F(DMSSearchAdReporterTest, ADamagedAnswerIsSaidOnceAndTheLookupRuns) {
    SearchAdsClientDriver::install();
    config->setFirstOpenTimestampMilliseconds(1);
    DMSUserDefaults suite("search-ad-test");
    suite.setObject(plat::Value("attributed"), "/razoza/measurement/is_search_ad_campaign");
    ::testing::internal::CaptureStderr();
    auto reporter = make();
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reporter);
    EXPECT_NE(said.find("[measurement] /razoza/measurement/is_search_ad_campaign in " +
                        DMSPreferencesFilePath("search-ad-test") +
                        " is damaged (a text, not a yes or no); the lookup starts over\n"),
              std::string::npos)
        << said;
    reporter->start();
    SearchAdsClientDriver::queueAttributionAnswer(
        {SearchAdsClientDriver::attributionDetails(true, "Spring", "portal app"), {}});
    days(1);
    EXPECT_EQ(campaigns().size(), 1u);
    ASSERT_TRUE(config->searchAdCampaignValue());
    EXPECT_TRUE(config->searchAdCampaignValue()->boolValue());
}

TEST_F(DMSSearchAdReporterTest, AnInstallThatIsNotAttributedIsStoredWithoutAnEventAndNeverAskedAgain) {
    SearchAdsClientDriver::install();
    config->setFirstOpenTimestampMilliseconds(1);
    auto reporter = make();
    reporter->start();
    SearchAdsClientDriver::queueAttributionAnswer(
        {SearchAdsClientDriver::attributionDetails(false, "Spring", "portal"), {}});
    days(1);
    ASSERT_TRUE(config->searchAdCampaignValue());
    EXPECT_FALSE(config->searchAdCampaignValue()->boolValue());
    EXPECT_TRUE(campaigns().empty());
    days(5);
    EXPECT_EQ(SearchAdsClientDriver::requestCount(), 1);
}

TEST_F(DMSSearchAdReporterTest, TheOlderInstallationAnswerIsUsedWhenTheDetailsAreNotOffered) {
    SearchAdsClientDriver::install({false, false, true});
    config->setFirstOpenTimestampMilliseconds(1);
    auto reporter = make();
    reporter->start();
    SearchAdsClientDriver::queueInstallationAnswer(true);
    days(1);
    const auto events = campaigns();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].parameters.find("click_timestamp"));
    EXPECT_FALSE(events[0].parameters.find("campaign"));
    EXPECT_EQ(countOf32(32009), 1u);
}

} // namespace
