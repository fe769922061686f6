/* SPDX-License-Identifier: MIT */
/*
 * The updater's rewrite of an existing file's text (updater.cpp), which the
 * differential test and the fuzzer call on a reader and writer of their own.
 */
#ifndef CFGFILE_UPDATER_H
#define CFGFILE_UPDATER_H

#include "cfgfile.h"
#include "textfile.h"

namespace cfgfile::detail {

struct call_context;

/* update_config's new text of an existing file, read from in and written
   to out; count receives the entry lines written.  False on a read error
   (or, with add_missing, no memory: ENOMEM). */
bool rewrite(text_reader &in, text_writer &out, const config_entry *table, const char *path, const char *section,
             int &count);
bool rewrite(text_reader &in, text_writer &out, const config_entry *table, const char *section, int &count,
             const call_context &ctx);

} // namespace cfgfile::detail

#endif
