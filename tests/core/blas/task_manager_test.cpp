#include "core/blas/task_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

namespace tovra {
namespace blas {
namespace {

using Task = std::tuple<int, int, int>;  // rowOffset, colOffset, count

Task next(TaskManager& m, bool greedy) {
    const auto t = m.get_next_task(greedy);
    return Task{t.first.first, t.first.second, t.second};
}

TEST(TaskManager, LaysOutStripsAndChunksByShape) {
    struct Case {
        int rows, cols, depth, tile, threads;
        std::vector<Task> firstTakes;  // greedy
    };
    const Case cases[] = {
        // 4 x 32 tiles, fewer tile rows than threads: 32 tile columns walked
        // down the rows, 4 tiles each, taken whole.
        {100, 1000, 64, 32, 8, {{0, 0, 4}, {0, 32, 4}, {0, 64, 4}}},
        // 8 x 8 tiles: tile rows walked along the columns, chunk capped at 8
        // by depth 300, so each take empties a strip.
        {256, 256, 300, 32, 4, {{0, 0, 8}, {32, 0, 8}, {64, 0, 8}}},
        // Depth above 1024 caps the chunk at 2 tiles.
        {64, 256, 2000, 32, 1, {{0, 0, 2}, {0, 32, 2}, {0, 64, 2}}},
        // 4 strips for 8 threads: runs halved from 4 to 2 tiles.
        {128, 128, 64, 32, 8, {{0, 0, 2}, {32, 0, 2}, {64, 0, 2}, {96, 0, 2}, {0, 64, 2}}},
        // Columns whole, rows ragged and 4 * 4 < 5 * 4: tile columns.
        {100, 128, 64, 32, 1, {{0, 0, 4}, {0, 32, 4}}},
        // Fewer tile rows than columns but little work and one thread: one
        // tile row walked along the columns.
        {32, 96, 2, 32, 1, {{0, 0, 3}, {0, 0, 0}}},
    };
    for (const Case& c : cases) {
        TaskManager m;
        m.init(c.rows, c.cols, c.depth, c.tile, c.tile, c.threads);
        for (size_t i = 0; i < c.firstTakes.size(); ++i)
            EXPECT_EQ(next(m, true), c.firstTakes[i])
                << c.rows << "x" << c.cols << " depth " << c.depth << " take " << i;
    }
}

TEST(TaskManager, NonGreedyTakesOneTileAndGreedyTakesTheRest) {
    TaskManager m;
    m.init(32, 96, 2, 32, 32, 1);  // one strip of 3 tiles, chunk 3
    EXPECT_EQ(next(m, false), Task(0, 0, 1));
    EXPECT_EQ(next(m, true), Task(0, 32, 2));
    EXPECT_EQ(next(m, true), Task(0, 0, 0));
    EXPECT_EQ(next(m, false), Task(0, 0, 0));
}

TEST(TaskManager, StripsStayOrderedByTilesLeftWithTiesGoingLast) {
    // Four tile rows of 4 tiles, chunk 2.
    TaskManager m;
    m.init(128, 128, 64, 32, 32, 8);
    const std::pair<bool, Task> takes[] = {
        {true, {0, 0, 2}},    // row 0 keeps 2: behind every strip with >= 2
        {false, {32, 0, 1}},  // row 1 keeps 3: behind rows 2, 3 (4 each), before row 0
        {true, {64, 0, 2}},   // row 2 keeps 2: to the end
        {true, {96, 0, 2}},   // row 3 keeps 2: to the end
        {false, {32, 32, 1}}, // row 1 keeps 2, ties with all: to the end
        {false, {0, 64, 1}},  // row 0 keeps 1, below a chunk: stays in front
        {true, {0, 96, 1}},   // row 0 empty: removed
        {true, {64, 64, 2}},
        {true, {96, 64, 2}},
        {true, {32, 64, 2}},
        {true, {0, 0, 0}},
    };
    for (const auto& t : takes) ASSERT_EQ(next(m, t.first), t.second);
}

TEST(TaskManager, ProposesThreadsByWorkPerTile) {
    struct Case {
        int rows, cols, depth, tile, threads, expected;
    };
    for (Case c : {Case{64, 64, 16, 32, 8, 1}, Case{64, 64, 64, 32, 8, 4},
                   Case{256, 256, 16, 32, 8, 8}, Case{256, 256, 16, 32, 3, 3},
                   Case{1024, 32, 8, 32, 16, 4}}) {
        TaskManager m;
        m.init(c.rows, c.cols, c.depth, c.tile, c.tile, c.threads);
        EXPECT_EQ(m.prefered_thread_count(), c.expected)
            << c.rows << "x" << c.cols << " depth " << c.depth;
    }
}

TEST(TaskManager, ConcurrentTakersCoverEveryTileOnce) {
    TaskManager m;
    const int rows = 300, cols = 700, tile = 32;
    m.init(rows, cols, 64, tile, tile, 4);
    std::vector<std::vector<Task>> taken(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&m, &taken, t] {
            for (;;) {
                const Task task = next(m, t % 2 == 0);
                if (std::get<2>(task) == 0) return;
                taken[t].push_back(task);
            }
        });
    for (auto& t : threads) t.join();
    // Strips here are tile columns (10 tile rows < 22 tile columns and
    // 4 * cols * depth >= 1024): runs go down the rows.
    std::multiset<std::pair<int, int>> tiles;
    for (const auto& list : taken)
        for (const Task& task : list)
            for (int i = 0; i < std::get<2>(task); ++i)
                tiles.insert({std::get<0>(task) + i * tile, std::get<1>(task)});
    std::multiset<std::pair<int, int>> expected;
    for (int r = 0; r < rows; r += tile)
        for (int c = 0; c < cols; c += tile) expected.insert({r, c});
    EXPECT_EQ(tiles, expected);
}

}  // namespace
}  // namespace blas
}  // namespace tovra
