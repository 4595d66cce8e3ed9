/*
 * Tracks which offsets of a given length have been covered, as half-open [start, end) ranges. Add
 * clips each block and merges it into an ordered map; past MAX_RANGES entries, ToBits changes to
 * one bit per offset, which lasts until Reset. A non-empty m_bits marks that mode, and m_covered
 * counts overlaps once in both.
 */
#include "service/coverage.h"

#include <algorithm>
#include <bit>
#include <iterator>

namespace nosk {

void Coverage::Reset(std::uint64_t length) {
    m_length = length;
    m_covered = 0;
    m_anyBlock = false;
    m_ranges.clear();
    m_bits.clear();
    m_bits.shrink_to_fit();
}

void Coverage::Add(std::uint64_t offset, std::uint64_t length) {
    // Set before the range checks, so an empty or out-of-range block counts too.
    m_anyBlock = true;
    if (offset >= m_length) return;
    // With m_length 100, offset 90 and length 50, end is 100.
    const std::uint64_t end = std::min(m_length, offset + std::min(length, m_length));
    if (end <= offset) return;
    if (!m_bits.empty()) {
        AddBits(offset, end);
        return;
    }
    AddRange(offset, end);
    if (m_ranges.size() > MAX_RANGES) ToBits();
}

void Coverage::AddRange(std::uint64_t start, std::uint64_t end) {
    auto next = m_ranges.upper_bound(start);
    if (next != m_ranges.begin()) {
        auto before = std::prev(next);
        // Touching ranges merge as well: adding [10, 20) to [0, 10) and [20, 30) leaves [0, 30),
        // and m_covered goes 20, 10, 0, 30.
        if (before->second >= start) {
            start = before->first;
            end = std::max(end, before->second);
            m_covered -= before->second - before->first;
            m_ranges.erase(before);
        }
    }
    while (next != m_ranges.end() && next->first <= end) {
        end = std::max(end, next->second);
        m_covered -= next->second - next->first;
        next = m_ranges.erase(next);
    }
    m_ranges.emplace(start, end);
    m_covered += end - start;
}

void Coverage::AddBits(std::uint64_t start, std::uint64_t end) {
    for (std::uint64_t at = start; at < end;) {
        const std::uint64_t word = at / 64;
        const unsigned from = static_cast<unsigned>(at % 64);
        const unsigned to = static_cast<unsigned>(std::min<std::uint64_t>(64, end - word * 64));
        // For [60, 70) the first word gets bits 60 to 63 and the second bits 0 to 5. A full word
        // is a separate case because shifting by 64 is undefined.
        const std::uint64_t mask = (to == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << to) - 1) & (~std::uint64_t{0} << from);
        m_covered += static_cast<std::uint64_t>(std::popcount(mask & ~m_bits[word]));
        m_bits[word] |= mask;
        at = word * 64 + to;
    }
}

void Coverage::ToBits() {
    m_bits.assign((m_length + 63) / 64, 0);
    const auto ranges = std::move(m_ranges);
    m_ranges.clear();
    // AddBits counts every range again.
    m_covered = 0;
    for (const auto& [start, end] : ranges) AddBits(start, end);
}

unsigned Coverage::Percent() const {
    if (Complete()) return 100;
    if (m_length == 0) return 0;
    // The cap leaves 100 to Complete() alone.
    return static_cast<unsigned>(std::min<std::uint64_t>(99, m_covered * 100 / m_length));
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> Coverage::Ranges() const {
    if (m_bits.empty()) return {m_ranges.begin(), m_ranges.end()};
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (std::uint64_t i = 0; i < m_length; ++i) {
        const bool set = (m_bits[i / 64] >> (i % 64)) & 1;
        if (!set) continue;
        if (!out.empty() && out.back().second == i)
            ++out.back().second;
        else
            out.emplace_back(i, i + 1);
    }
    return out;
}

}  // namespace nosk
