#include "util/prefetch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using tovra::Util::for_each_span_line;
using tovra::Util::SpanLines;

struct SpanCase {
    uintptr_t begin;  // bytes past a line's first byte
    uintptr_t bytes;
};

// Lines of [begin, end) found byte by byte: those holding a byte of it, or
// those whose first byte is one of it.
std::vector<uintptr_t> referenceLines(uintptr_t begin, uintptr_t end, SpanLines lines) {
    std::vector<uintptr_t> out;
    for (uintptr_t b = begin; b < end; ++b) {
        const uintptr_t line = b / 64 * 64;
        if (lines == SpanLines::starting && b != line) continue;
        if (out.empty() || out.back() != line) out.push_back(line);
    }
    return out;
}

template <SpanLines L>
std::vector<uintptr_t> visitedLines(uintptr_t begin, uintptr_t end) {
    std::vector<uintptr_t> out;
    for_each_span_line<L>(begin, end, [&](const void* a) { out.push_back(reinterpret_cast<uintptr_t>(a)); });
    return out;
}

TEST(SpanLines, VisitsEachLineOfTheSpanOnceInOrder) {
    // Starts on, just past and just before a line's first byte; ends on a
    // line's first or last byte, inside one line, or several lines on.
    const SpanCase cases[] = {{0, 1},   {0, 4},    {0, 64},  {0, 65},  {0, 256}, {4, 60},  {4, 61},
                              {32, 32}, {32, 33},  {60, 4},  {60, 5},  {63, 1},  {63, 2},  {1, 127},
                              {1, 128}, {16, 512}, {48, 80}, {12, 4},  {0, 63},  {5, 700}, {63, 129}};
    const uintptr_t base = uintptr_t(1) << 20;
    for (const SpanCase& c : cases) {
        const uintptr_t begin = base + c.begin, end = begin + c.bytes;
        SCOPED_TRACE(testing::Message() << "begin +" << c.begin << ", " << c.bytes << " bytes");
        EXPECT_EQ(visitedLines<SpanLines::touched>(begin, end), referenceLines(begin, end, SpanLines::touched));
        EXPECT_EQ(visitedLines<SpanLines::starting>(begin, end), referenceLines(begin, end, SpanLines::starting));
    }
}

TEST(SpanLines, ConsecutiveSpansTakeEachStartingLineOnce) {
    // Spans of 5, 3, 17, ... floats back to back, as a stream fetched ahead.
    const uintptr_t base = (uintptr_t(1) << 20) + 20;
    const uintptr_t floats[] = {5, 3, 17, 1, 16, 40, 7, 2, 33};
    std::vector<uintptr_t> seen;
    uintptr_t at = base;
    for (uintptr_t n : floats) {
        for (uintptr_t l : visitedLines<SpanLines::starting>(at, at + 4 * n)) seen.push_back(l);
        at += 4 * n;
    }
    EXPECT_EQ(seen, referenceLines(base, at, SpanLines::starting));
}

TEST(SpanLines, EmptyStartingSpanTakesNoLine) {
    const uintptr_t base = uintptr_t(1) << 20;
    for (uintptr_t off : {uintptr_t(0), uintptr_t(1), uintptr_t(63)})
        EXPECT_TRUE(visitedLines<SpanLines::starting>(base + off, base + off).empty()) << off;
}

}  // namespace
