/* SPDX-License-Identifier: MIT */
/*
 * The checksum of a text (checksum.cpp): the text writer sums what it
 * writes, a record keeps the sums of the texts it describes, and recovery
 * checks a text against them.
 */
#ifndef CFGFILE_CHECKSUM_H
#define CFGFILE_CHECKSUM_H

#include <cstddef>
#include <cstdint>

namespace cfgfile::detail {

/* A 64-bit checksum of a byte stream fed in pieces of any size: four lanes
   of multiply-rotate rounds over 32-byte stripes, then the tail and the
   length.  It tells a complete text from a damaged one; it is no defence
   against a forger. */
class text_sum {
public:
    text_sum();
    void add(const void *p, std::size_t n);
    std::uint64_t value() const;
    std::uint64_t length() const { return total_; }

private:
    std::uint64_t lane_[4];
    unsigned char stripe_[32];
    std::size_t held_ = 0;
    std::uint64_t total_ = 0;
};

} // namespace cfgfile::detail

#endif
