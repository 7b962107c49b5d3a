#pragma once

#include <list>
#include <mutex>
#include <utility>

namespace tovra {
namespace blas {

// Thread-safe dispenser of tile work for a tiled product of rows x cols:
// tiles are laid out in strips (tile rows walked along the columns, or tile
// columns walked down the rows), and each request takes the next run of
// tiles from the strip with the most tiles left.
class TaskManager {
public:
    TaskManager() = default;
    virtual ~TaskManager() = default;

    // Once, on a new manager, before any request.
    void init(int rows, int cols, int depth, int tileRows, int tileCols, int threads);

    // Threads worth using: at most one per 65536 multiply-adds of tiles.
    int prefered_thread_count() const;

    // ((rowOffset, colOffset), count): count consecutive tiles from that
    // offset along the strip; count 0 when no work is left. greedy takes up
    // to `chunk` tiles, otherwise one.
    std::pair<std::pair<int, int>, int> get_next_task(bool greedy);

private:
    struct Strip {
        int rowOffset, colOffset, remaining;
    };

    void update_remain_list();

    std::mutex mutex;
    int rows = 0, cols = 0, depth = 0;
    int tileRows = 0, tileCols = 0;
    int threads = 0;
    int chunk = 0;
    bool alongColumns = true;
    std::list<Strip> strips;
};

}  // namespace blas
}  // namespace tovra
