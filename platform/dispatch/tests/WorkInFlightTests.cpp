// A piece of work counts once, from its token's making until the token is released or its last copy dropped,
// however many hops carried copies of it and whichever way it ended.

#include "platform/dispatch/WorkInFlight.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

namespace {

TEST(WorkInFlight, APieceCountsOnceUntilReleasedOrItsLastCopyIsDropped) {
    plat::WorkInFlight work;
    EXPECT_FALSE(work.any());
    {
        auto token = work.take();
        std::vector<plat::WorkInFlight::Token> hops(3, token);
        EXPECT_TRUE(work.any());
        token = {};
        hops.pop_back();
        EXPECT_TRUE(work.any()) << "copies still carry the piece";
        hops[0].release();
        EXPECT_FALSE(work.any()) << "released for every copy";
        EXPECT_FALSE(hops[1]);
        hops[1].release();
        auto other = work.take();
        hops.clear();
        EXPECT_TRUE(work.any()) << "a piece ended twice must not end another one";
    }
    EXPECT_FALSE(work.any());

    // A block that throws, or one dropped unrun, lets its piece go too.
    std::function<void()> block = [token = work.take()] { throw std::runtime_error("handler failed"); };
    EXPECT_THROW(block(), std::runtime_error);
    EXPECT_TRUE(work.any());
    block = nullptr;
    EXPECT_FALSE(work.any());
}

TEST(WorkInFlight, ATokenOutlivesItsCounter) {
    plat::WorkInFlight::Token late;
    {
        plat::WorkInFlight work;
        late = work.take();
    }
    late.release();
    EXPECT_FALSE(late);
}

} // namespace
