// SPDX-License-Identifier: MIT
/*
 * text_sum, the checksum that a record keeps of a text: four lanes of
 * multiply-rotate rounds over 32-byte stripes, then the tail and the length,
 * with 64-bit constants of the xxHash family.  Records written by earlier
 * versions carry its values, so it must not change.
 */
#include "checksum.h"

#include <cstring>

namespace cfgfile::detail {

namespace {

constexpr std::uint64_t prime1 = 0x9E3779B185EBCA87ull, prime2 = 0xC2B2AE3D27D4EB4Full,
                        prime3 = 0x165667B19E3779F9ull, prime4 = 0x85EBCA77C2B2AE63ull,
                        prime5 = 0x27D4EB2F165667C5ull;

constexpr std::uint64_t rotl(std::uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }

std::uint64_t load64(const unsigned char *p)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

std::uint64_t round64(std::uint64_t acc, std::uint64_t in) { return rotl(acc + in * prime2, 31) * prime1; }

} // namespace

text_sum::text_sum() : lane_{prime1 + prime2, prime2, 0, 0 - prime1} {}

void text_sum::add(const void *data, std::size_t n)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    total_ += n;
    if (held_ > 0) {
        std::size_t take = sizeof stripe_ - held_ < n ? sizeof stripe_ - held_ : n;
        std::memcpy(stripe_ + held_, p, take);
        held_ += take;
        p += take;
        n -= take;
        if (held_ < sizeof stripe_) return;
        for (int i = 0; i < 4; ++i) lane_[i] = round64(lane_[i], load64(stripe_ + 8 * i));
        held_ = 0;
    }
    while (n >= sizeof stripe_) {
        for (int i = 0; i < 4; ++i) lane_[i] = round64(lane_[i], load64(p + 8 * i));
        p += sizeof stripe_;
        n -= sizeof stripe_;
    }
    std::memcpy(stripe_, p, n);
    held_ = n;
}

std::uint64_t text_sum::value() const
{
    std::uint64_t h = rotl(lane_[0], 1) + rotl(lane_[1], 7) + rotl(lane_[2], 12) + rotl(lane_[3], 18);
    for (std::uint64_t lane : lane_) h = (h ^ round64(0, lane)) * prime1 + prime4;
    h += total_;
    std::size_t i = 0;
    for (; i + 8 <= held_; i += 8) h = rotl(h ^ round64(0, load64(stripe_ + i)), 27) * prime1 + prime4;
    for (; i < held_; ++i) h = rotl(h ^ (stripe_[i] * prime5), 11) * prime1;
    h ^= h >> 33;
    h *= prime2;
    h ^= h >> 29;
    h *= prime3;
    h ^= h >> 32;
    return h;
}

} // namespace cfgfile::detail
