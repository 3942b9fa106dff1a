// Making state folders from many threads at once, where something stands in the way of a folder they share.

#include "platform/foundation/AppHome.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/DamagedFile.hpp"
#include "testing/TempAppHome.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A file stands where the owners' shared folder belongs. Each thread makes a folder of its own below it and
// at once writes a file there. Exactly one of them sets the file aside; none may take away the folder that
// another one has just made, with that one's file already in it.
TEST(StateFolderConcurrencyTest, NoCallerSetsAsideAFolderAnotherCallerHasJustMade) {
    plat::test::TempAppHome home;
    plat::sim::ConsoleCapture console;
    namespace fs = std::filesystem;
    constexpr int kThreads = 6;
    constexpr int kRounds = 100;
    for (int round = 0; round < kRounds; ++round) {
        const std::string shared = plat::AppHome::caches() + "/Shared" + std::to_string(round);
        std::ofstream(shared) << "in the way";
        std::barrier start(kThreads);
        std::vector<std::string> failures(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                const std::string mine = shared + "/owner" + std::to_string(t);
                start.arrive_and_wait();
                if (auto made = plat::makeStateFolder("owner", mine); !made) {
                    failures[t] = made.error().description();
                    return;
                }
                if (!(std::ofstream(mine + "/state") << "kept")) {
                    failures[t] = "cannot write into " + mine;
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        for (int t = 0; t < kThreads; ++t) {
            ASSERT_EQ(failures[t], "") << "round " << round << ", thread " << t;
            ASSERT_TRUE(fs::is_regular_file(shared + "/owner" + std::to_string(t) + "/state"))
                << "round " << round << ": the folder of thread " << t << " was moved away";
        }
        ASSERT_TRUE(fs::is_regular_file(shared + ".damaged")) << "round " << round;
        ASSERT_FALSE(fs::exists(shared + ".damaged-2")) << "round " << round << ": set aside twice";
    }
}

} // namespace
