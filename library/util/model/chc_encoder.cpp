#include "util/model/chc_encoder.h"

#include <algorithm>
#include <numeric>

#include "util/model/chc.h"

namespace tovra {

BitWriter::BitWriter() = default;

void BitWriter::init(std::ostream& stream) {
    stream_ = &stream;
    accumulator_ = 0;
    pending_ = 0;
}

int BitWriter::write(uint32_t value, int n) {
    if (n == 0) {
        return 0;
    }
    accumulator_ |= value << (32 - pending_ - n);
    pending_ += n;
    int emitted = 0;
    while (pending_ >= 8) {
        stream_->put(static_cast<char>(accumulator_ >> 24));
        accumulator_ <<= 8;
        pending_ -= 8;
        ++emitted;
    }
    return emitted;
}

int BitWriter::write_block(const uint8_t* bytes, int k) {
    int emitted = 0;
    for (int i = 0; i < k; ++i) {
        emitted += write(bytes[i], 8);
    }
    return emitted;
}

int BitWriter::terminate() {
    if (pending_ == 0) {
        return 0;
    }
    stream_->put(static_cast<char>(accumulator_ >> 24));
    accumulator_ = 0;
    pending_ = 0;
    return 1;
}

void VLCEncoder::min_heapfy(std::vector<uint32_t>& a, uint32_t i, uint32_t n) {
    for (;;) {
        uint32_t smallest = i;
        const uint32_t left = 2 * i + 1;
        const uint32_t right = 2 * i + 2;
        if (left < n && a[a[left]] < a[a[smallest]]) {
            smallest = left;
        }
        if (right < n && a[a[right]] < a[a[smallest]]) {
            smallest = right;
        }
        if (smallest == i) {
            return;
        }
        std::swap(a[i], a[smallest]);
        i = smallest;
    }
}

void VLCEncoder::build_min_heap(std::vector<uint32_t>& a, uint32_t n) {
    for (uint32_t i = (n - 1) / 2 + 1; i-- > 0;) {
        min_heapfy(a, i, n);
    }
}

std::vector<uint8_t> VLCEncoder::calc_length(const std::vector<uint32_t>& counts, uint32_t limit) {
    std::vector<uint32_t> used;
    index_.assign(counts.size(), -1);
    for (std::size_t s = 0; s < counts.size(); ++s) {
        if (counts[s] > 0) {
            index_[s] = static_cast<int32_t>(used.size());
            used.push_back(static_cast<uint32_t>(s));
        }
    }
    const uint32_t d = static_cast<uint32_t>(used.size());
    std::vector<uint8_t> result(d, 0);
    if (d >= 2) {
        // First half: a heap of positions; second half: the weights. Each
        // merge stores the sum in the slot the heap just gave up and turns
        // both merged positions into pointers to it.
        std::vector<uint32_t> a(2 * d);
        for (uint32_t k = 0; k < d; ++k) {
            a[k] = d + k;
            a[d + k] = counts[used[k]];
        }
        build_min_heap(a, d);
        uint32_t h = d;
        while (h > 1) {
            const uint32_t m1 = a[0];
            a[0] = a[h - 1];
            --h;
            min_heapfy(a, 0, h);
            const uint32_t m2 = a[0];
            a[h] = a[m1] + a[m2];
            a[0] = h;
            a[m1] = h;
            a[m2] = h;
            min_heapfy(a, 0, h);
        }
        // Parents sit below their children, so depths fill in one upward pass.
        a[1] = 0;
        for (uint32_t pos = 2; pos < 2 * d; ++pos) {
            a[pos] = a[a[pos]] + 1;
        }
        uint32_t longest = 0;
        for (uint32_t k = 0; k < d; ++k) {
            longest = std::max(longest, a[d + k]);
        }
        if (longest > limit) {
            // Limit as JPEG's Adjust_BITS does, on the counts per length; the
            // Kraft sum stays 1.
            std::vector<uint32_t> perLength(longest + 1, 0);
            for (uint32_t k = 0; k < d; ++k) {
                ++perLength[a[d + k]];
            }
            for (uint32_t o = longest; o > limit; --o) {
                while (perLength[o] > 0) {
                    uint32_t w = o - 2;
                    while (perLength[w] == 0) {
                        --w;
                    }
                    perLength[o] -= 2;
                    perLength[o - 1] += 1;
                    perLength[w + 1] += 2;
                    perLength[w] -= 1;
                }
            }
            // The symbols ordered by their Huffman length (stably) take the
            // limited lengths in increasing order.
            std::vector<uint32_t> order(d);
            std::iota(order.begin(), order.end(), 0);
            std::stable_sort(order.begin(), order.end(),
                             [&](uint32_t x, uint32_t y) { return a[d + x] < a[d + y]; });
            uint32_t len = 1;
            for (uint32_t k : order) {
                while (perLength[len] == 0) {
                    ++len;
                }
                --perLength[len];
                result[k] = static_cast<uint8_t>(len);
            }
        } else {
            for (uint32_t k = 0; k < d; ++k) {
                result[k] = static_cast<uint8_t>(a[d + k]);
            }
        }
    }
    lengths_.assign(counts.size(), static_cast<uint8_t>(limit + 1));
    for (uint32_t k = 0; k < d; ++k) {
        lengths_[used[k]] = result[k];
    }
    return result;
}

void VLCEncoder::initialize(const std::vector<uint32_t>& counts, uint32_t limit) {
    if (counts.empty()) {
        return;
    }
    const std::vector<uint8_t> lengths = calc_length(counts, limit);
    uint32_t longest = 0;
    for (uint8_t len : lengths) {
        longest = std::max<uint32_t>(longest, len);
    }
    codes_ = CHCCommon::calc_code(lengths, longest);
}

std::pair<uint32_t, uint32_t> VLCEncoder::encode(uint32_t symbol) const {
    const int32_t idx = symbol < index_.size() ? index_[symbol] : -1;
    if (idx < 0) {
        return {0, 0};
    }
    return {codes_[static_cast<std::size_t>(idx)], lengths_[symbol]};
}

}  // namespace tovra
