// Which bytes of the image a device has fetched: the ranges of every block
// whose reply went out whole, merged, so that a block fetched twice or out
// of order counts once.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace nosk {

class Coverage {
public:
    explicit Coverage(std::uint64_t length = 0) { Reset(length); }

    // Starts over for a file of `length` bytes.
    void Reset(std::uint64_t length);
    // Counts the bytes from `offset` on, those inside the file only.
    void Add(std::uint64_t offset, std::uint64_t length);

    std::uint64_t Length() const { return m_length; }
    std::uint64_t Covered() const { return m_covered; }
    // Every byte of the file fetched (an empty file: once any block was).
    bool Complete() const { return m_length > 0 ? m_covered == m_length : m_anyBlock; }
    // Whole percent fetched, rounded down: 100 only when complete.
    unsigned Percent() const;

    // The fetched ranges as [start, end) pairs, in order.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> Ranges() const;

    // Past this many separate ranges the set turns into one bit per byte,
    // so that a device asking for scattered bytes cannot make it grow
    // without bound (an 8 MiB file then takes 1 MiB).
    static constexpr std::size_t MAX_RANGES = 4096;

private:
    void AddRange(std::uint64_t start, std::uint64_t end);
    void AddBits(std::uint64_t start, std::uint64_t end);
    void ToBits();

    std::uint64_t m_length = 0;
    std::uint64_t m_covered = 0;
    bool m_anyBlock = false;
    std::map<std::uint64_t, std::uint64_t> m_ranges;  // start -> end; apart, never touching
    std::vector<std::uint64_t> m_bits;                // used instead once non-empty
};

}  // namespace nosk
