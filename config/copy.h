/* SPDX-License-Identifier: MIT */
/*
 * Copies of a whole text over a file (copy.cpp): copy_file's copy, and the
 * copy back that an update and recovery share.
 */
#ifndef CFGFILE_COPY_H
#define CFGFILE_COPY_H

#include "platform.h"
#include "checksum.h"

#include <cstddef>
#include <cstdint>

namespace cfgfile::detail {

enum class copy_status {
    ok,
    failed_untouched,   /* destination not changed */
    failed_damaged      /* destination emptied or partly written */
};

/* A copy's outcome; error (an errno value) is set when status is not ok. */
struct copy_result {
    copy_status status = copy_status::ok;
    int error = 0;
};

/* Bytes of the copy buffer, taken before anything is changed. */
constexpr std::size_t copy_buffer_size = 64 * 1024;

/* Copies all of from over to, both from their start: to is emptied only once
   from has given its first block, then written and synced.  buf holds
   copy_buffer_size bytes; total receives the bytes copied. */
copy_result copy_text(os_handle from, os_handle to, char *buf, std::int64_t &total);

/* Block of the copy back: it starts writing at a multiple of it. */
constexpr std::uint64_t copy_block_size = 4096;

/* A new text to copy: a file's bytes, or bytes in memory, or both: mem
   holds the bytes [mem_at, mem_end) and h the others, at their own
   offsets. */
struct text_source {
    os_handle h = os_handle::none;
    const char *mem = nullptr;
    std::uint64_t length = 0;
    std::uint64_t mem_at = 0, mem_end = UINT64_MAX;
    /* Up to n bytes from offset into got, fewer only at the end; the error
       of a failed read. */
    int read(std::uint64_t offset, char *buf, std::size_t n, std::size_t &got) const;
};

/* What a copy back of from over a file of to_size bytes leaves alone. */
struct text_compare {
    bool equal = false;        /* the file already holds from's text */
    std::uint64_t start = 0;   /* the block of the first byte that differs */
    std::uint64_t first = 0;   /* that byte */
    text_sum old_text;         /* of the file's to_size bytes */
    text_sum kept;             /* of its first start bytes */
};

/* Reads from and the first to_size bytes of to side by side.  buf holds
   copy_buffer_size bytes.  The error of a failed read. */
int compare_texts(const text_source &from, os_handle to, std::uint64_t to_size, char *buf, text_compare &out);

/* The copy back: to keeps its first start bytes (equal in both texts) and
   gets the rest of from's text written after them, then is synced.  Room is
   reserved first, so that a full disk is found before anything changes
   where the file system can reserve; then to is cut at start, and only
   appended to.  Every moment thus leaves to holding its old text or from's
   text up to some point (after a power failure, blocks not yet written may
   read as zeros). */
copy_result copy_from(const text_source &from, os_handle to, std::uint64_t start, char *buf, std::int64_t &total);

/* ---- records that hold only what the copy writes (tail, patch) --------- */

struct update_record;   /* record.h */

/* The complete new text of a record whose place is the record itself:
   hold's text, or the locked file's own bytes around what a tail or patch
   record holds.  Points into rec, which outlives its use. */
text_source recorded_text(os_handle file, const update_record &rec);

/* A patch record's copy: its new bytes written over [from, to) in place,
   then the file synced.  Nothing is cut or allocated. */
copy_result patch_in_place(const update_record &rec, os_handle to);

/* compare_texts, then copy_from where the texts differ. */
copy_result copy_changes(const text_source &from, os_handle to, std::uint64_t to_size, char *buf,
                         std::int64_t &total);

/* copy_file with the failure told apart; total receives the bytes read.
   The destination's turn is waited for at most wait_ms (0: the default
   bound). */
copy_result copy_file_status(const char *destination, const char *source, std::int64_t &total,
                             unsigned wait_ms = 0);

} // namespace cfgfile::detail

#endif
