/*
 * Cuts a tiled product into strips and deals them out in runs of tiles to the threads that ask.
 * init fixes the walking direction, the run length and the strip list; after that, requests change
 * only the list, under the mutex. init and prefered_thread_count take no lock, so init has to
 * finish before threads start asking.
 */
#include "core/blas/task_manager.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace tovra {
namespace blas {

void TaskManager::init(int rows_, int cols_, int depth_, int tileRows_, int tileCols_,
                       int threads_) {
    rows = rows_;
    cols = cols_;
    depth = depth_;
    tileRows = tileRows_;
    tileCols = tileCols_;
    threads = threads_;

    const int gr = (rows + tileRows - 1) / tileRows;
    const int gc = (cols + tileCols - 1) / tileCols;
    const bool manyColumnsFewRows =
        gr < gc && (gr < threads || 4 * int64_t(cols) * int64_t(depth) >= 1024);
    // Holds when the columns fill whole tiles, the rows do not, and there are fewer than 1.25 tile
    // rows per tile column.
    const bool raggedRowsOnly = gc * tileCols == cols && gr * tileRows != rows && 4 * gr < 5 * gc;
    alongColumns = !(manyColumnsFewRows || raggedRowsOnly);

    int length = alongColumns ? gc : gr;  // tiles per strip
    const int count = alongColumns ? gr : gc;
    chunk = length;

    // Few strips for the threads: offer shorter runs so that several threads
    // can share one strip.
    if (length >= 2 && count < threads) {
        // With 8 threads and 2 strips of 10 tiles, t 4 gives halved 5, then t 2 gives halved 3 and
        // ends the loop, so runs are 3 long.
        int t = threads;
        int halved = length;
        for (;;) {
            t /= 2;
            halved = (length + 1) / 2;
            if (length < 3 || t <= count) break;
            length = halved;
        }
        chunk = halved;
    }

    const int cap = depth <= 128 ? 32 : depth <= 256 ? 16 : depth <= 512 ? 8 : depth <= 1024 ? 4 : 2;
    chunk = std::min(chunk, cap);

    for (int n = 0; n < count; ++n) {
        if (alongColumns)
            strips.push_back({n * tileRows, 0, gc});
        else
            strips.push_back({0, n * tileCols, gr});
    }
}

int TaskManager::prefered_thread_count() const {
    const int tiles = ((rows + tileRows - 1) / tileRows) * ((cols + tileCols - 1) / tileCols);
    // Dividing here keeps the products below within 65536, clear of int overflow.
    if (depth > 65536 / (tileRows * tileCols)) return std::min(tiles, threads);
    // At depth 256 a 6 x 16 tile costs 24576, so a task takes 3 tiles and 10 tiles ask for 4
    // threads.
    const int perTask = (65536 + depth * tileRows * tileCols - 1) / (depth * tileRows * tileCols);
    return std::min((tiles + perTask - 1) / perTask, threads);
}

std::pair<std::pair<int, int>, int> TaskManager::get_next_task(bool greedy) {
    std::lock_guard<std::mutex> lock(mutex);
    if (strips.empty()) return {{0, 0}, 0};
    Strip& front = strips.front();
    const std::pair<int, int> offset{front.rowOffset, front.colOffset};
    const int count = greedy ? std::min(chunk, front.remaining) : 1;
    front.remaining -= count;
    if (alongColumns)
        front.colOffset += count * tileCols;
    else
        front.rowOffset += count * tileRows;
    update_remain_list();
    return {offset, count};
}

// Keeps the strips ordered by tiles left, largest first, after a take from
// the front one.
void TaskManager::update_remain_list() {
    auto front = strips.begin();
    if (front->remaining == 0) {
        strips.erase(front);
        return;
    }
    // A rest shorter than chunk stays in front, so the next greedy request finishes it. With chunk
    // 4, strips of 10 and 10 become 6 and 10 after one take, then 10 and 6.
    if (strips.size() == 1 || front->remaining < chunk) return;
    auto next = std::next(front);
    if (front->remaining > next->remaining) return;
    // Behind the last strip that has at least as many tiles left.
    auto pos = next;
    while (pos != strips.end() && pos->remaining >= front->remaining) ++pos;
    strips.splice(pos, strips, front);
}

}  // namespace blas
}  // namespace tovra
