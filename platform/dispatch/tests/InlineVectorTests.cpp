// The operation queue's small vector: what it holds, in order, across the move from its inline slots to the
// heap and back, and that what it drops is let go at once (an operation held on would outlive its queue).

#include "platform/dispatch/InlineVector.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using plat::detail::InlineVector;
using Held = std::shared_ptr<int>;
using Line = InlineVector<Held, 3>;

std::vector<int> values(const Line& line) {
    std::vector<int> out;
    for (const auto& p : line) {
        out.push_back(*p);
    }
    return out;
}

void fill(Line& line, int from, int to) {
    for (int i = from; i < to; ++i) {
        line.push_back(std::make_shared<int>(i));
    }
}

TEST(InlineVector, KeepsOrderThroughEraseAndTruncateInlineAndSpilled) {
    struct Case {
        const char* name;
        int count; // 3 stay inline, more spill to the heap
    };
    for (const Case& c : {Case{"inline", 3}, Case{"spilled", 7}}) {
        SCOPED_TRACE(c.name);
        Line line;
        fill(line, 0, c.count);
        std::vector<int> expected;
        for (int i = 0; i < c.count; ++i) {
            expected.push_back(i);
        }
        ASSERT_EQ(values(line), expected);

        std::weak_ptr<int> middle = line[1];
        line.erase(line.begin() + 1);
        expected.erase(expected.begin() + 1);
        EXPECT_EQ(values(line), expected);
        EXPECT_TRUE(middle.expired());

        std::weak_ptr<int> last = line[line.size() - 1];
        line.truncate(line.size() - 1);
        expected.pop_back();
        EXPECT_EQ(values(line), expected);
        EXPECT_TRUE(last.expired());

        line.push_back(std::make_shared<int>(100));
        expected.push_back(100);
        EXPECT_EQ(values(line), expected);
    }
}

TEST(InlineVector, EmptiedAfterSpillingHoldsInlineAgainAndSpillsAgainWhole) {
    Line line;
    fill(line, 0, 5);
    std::vector<std::weak_ptr<int>> watched(line.begin(), line.end());
    line.truncate(0);
    EXPECT_TRUE(line.empty());
    for (const auto& w : watched) {
        EXPECT_TRUE(w.expired());
    }

    fill(line, 10, 12);
    EXPECT_EQ(values(line), (std::vector<int>{10, 11}));
    fill(line, 12, 16);
    EXPECT_EQ(values(line), (std::vector<int>{10, 11, 12, 13, 14, 15}));
    while (!line.empty()) {
        line.erase(line.begin());
    }
    fill(line, 20, 21);
    EXPECT_EQ(values(line), (std::vector<int>{20}));
}

} // namespace
