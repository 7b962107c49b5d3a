// Writing side of the compressed weight stream: the bit writer and the
// length-limited canonical prefix codes of its two code tables.
#pragma once

#include <cstdint>
#include <ostream>
#include <utility>
#include <vector>

namespace tovra {

// Appends bits most significant first; fewer than 8 bits stay pending.
class BitWriter {
public:
    BitWriter();
    void init(std::ostream& stream);
    // Appends the low n bits of value (pending + n <= 32); returns the whole bytes emitted.
    int write(uint32_t value, int n);
    int write_block(const uint8_t* bytes, int k);
    // Emits the pending bits padded with zeros to a byte; 1 when it wrote one.
    int terminate();

private:
    uint32_t accumulator_ = 0;
    int pending_ = 0;
    std::ostream* stream_ = nullptr;
};

class VLCEncoder {
public:
    void initialize(const std::vector<uint32_t>& counts, uint32_t limit);
    std::vector<uint8_t> calc_length(const std::vector<uint32_t>& counts, uint32_t limit);
    std::pair<uint32_t, uint32_t> encode(uint32_t symbol) const;
    std::vector<uint8_t> get_length_table() const { return lengths_; }

    // Sift-down over a heap of positions whose weights sit at the positions
    // they name; ties keep the parent, and the left child before the right.
    static void min_heapfy(std::vector<uint32_t>& array, uint32_t i, uint32_t n);
    static void build_min_heap(std::vector<uint32_t>& array, uint32_t n);

private:
    std::vector<uint8_t> lengths_;
    std::vector<uint32_t> codes_;
    std::vector<int32_t> index_;
};

template <uint32_t Symbols, uint32_t Limit>
class CHCEncoder {
public:
    void countup(uint32_t symbol) {
        if (symbol < Symbols) {
            ++pending_[symbol];
        }
    }
    void solve() {
        for (uint32_t s = 0; s < Symbols; ++s) {
            settled_[s] += pending_[s];
            pending_[s] = 0;
        }
    }
    void discard() { pending_.assign(Symbols, 0); }
    void reset() {
        pending_.assign(Symbols, 0);
        settled_.assign(Symbols, 0);
    }
    uint32_t get_max_symbol() const {
        for (uint32_t s = Symbols; s > 0; --s) {
            if (pending_[s - 1] + settled_[s - 1] > 0) {
                return s;
            }
        }
        return 0;
    }
    std::vector<uint32_t> get_allcounter() const {
        std::vector<uint32_t> all(get_max_symbol());
        for (std::size_t s = 0; s < all.size(); ++s) {
            all[s] = pending_[s] + settled_[s];
        }
        return all;
    }
    void assign_codes() { encoder_.initialize(get_allcounter(), Limit); }
    std::vector<uint8_t> get_length_table() const { return encoder_.get_length_table(); }
    uint64_t get_unresolved_size() const {
        const auto lengths = encoder_.get_length_table();
        uint64_t size = 0;
        for (std::size_t s = 0; s < lengths.size() && s < Symbols; ++s) {
            size += uint64_t{pending_[s]} * lengths[s];
        }
        return size;
    }
    std::pair<uint32_t, uint32_t> encode(uint32_t symbol) const { return encoder_.encode(symbol); }

private:
    VLCEncoder encoder_;
    std::vector<uint32_t> pending_ = std::vector<uint32_t>(Symbols, 0);
    std::vector<uint32_t> settled_ = std::vector<uint32_t>(Symbols, 0);
};

}  // namespace tovra
