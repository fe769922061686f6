/* SPDX-License-Identifier: MIT */
/*
 * The crash record of an update (record.cpp): its contents, read from and
 * written to a file, and the check that a file holds a recorded text.
 */
#ifndef CFGFILE_RECORD_H
#define CFGFILE_RECORD_H

#include "platform.h"

#include <cstddef>
#include <cstdint>

namespace cfgfile::detail {

/* Longest path a record holds, terminator included. */
constexpr std::size_t max_path = 4096;

/* Longest new text that a record carries itself: a settings file of a few
   kilobytes, and small enough with the record's first line for the
   attribute space of common file systems (ext4 keeps one 4 KiB block; a
   file system with less refuses it, and the text stays in "temp.$$$", which
   the record then names). */
constexpr std::size_t max_record_text = 3840;

enum class record_kind {
    created,   /* on a file an update made: it has no text of its own yet */
    copying,   /* on a file being rewritten: its complete new text lies in path */
    holding,   /* on a file being rewritten: its complete new text is in text */
    text_of,   /* on a "temp.$$$": its text belongs to the file other, named path */
    tail,      /* on a file being rewritten: its new text from start on is in text */
    patch      /* on a file being rewritten in place: old and new [from, to) in text */
};

struct update_record {
    record_kind kind = record_kind::created;
    file_id other;                       /* copying: the temporary file; text_of: the configuration file */
    std::uint64_t length = 0, sum = 0;   /* copying, holding: the complete new text */
    std::uint64_t old_length = 0, old_sum = 0;   /* copying, holding: the text the file held */
    std::uint64_t start = 0, start_sum = 0;      /* copying, holding: the bytes the copy leaves */
    std::uint64_t first_sum = 0;                 /* copying, holding: the first block it writes */
    bool without_old = false;   /* copying, holding: an earlier version's record, without the four above */
    char path[max_path] = "";            /* copying, text_of: an absolute path */
    char text[max_record_text];          /* holding: the text, length bytes; tail, patch: see record.cpp */
    /* patch: the bytes [from, to) differ; before_sum is that of [0, from),
       after_sum that of [to, length), the same in both texts. */
    std::uint64_t from = 0, to = 0, before_sum = 0, after_sum = 0;
};

/* h's record: found (and understood), absent, unsupported, or failed
   (EBUSY for a record this library does not understand). */
record_result read_record(os_handle h, update_record &out);
/* Sets h's record; the error of a failure (ENOTSUP: none kept here). */
int write_record(os_handle h, const update_record &r);
/* holds: h holds exactly length bytes that sum to sum.  Reads h from its
   start and leaves it there again; the error of a failed read. */
int holds_text(os_handle h, std::uint64_t length, std::uint64_t sum, bool &holds);

} // namespace cfgfile::detail

#endif
