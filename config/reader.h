/* SPDX-License-Identifier: MIT */
/*
 * The reader's internal entry (reader.cpp), which the differential test and
 * the fuzzer call on a text_reader of their own.
 */
#ifndef CFGFILE_READER_H
#define CFGFILE_READER_H

#include "cfgfile.h"
#include "textfile.h"

#include <cstddef>

namespace cfgfile::detail {

struct call_context;

/* input_config's work on the text that in has open. */
int read_section_lines(text_reader &in, const config_entry *table, const char *section, const char *path);
int read_section_lines(text_reader &in, const config_entry *table, const char *section, const call_context &ctx);

/* Most bytes read from a pipe or FIFO; a longer text fails with EFBIG. */
constexpr std::size_t max_stream_text = 1024 * 1024;

} // namespace cfgfile::detail

#endif
