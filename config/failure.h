/* SPDX-License-Identifier: MIT */
/*
 * Where a call failed: which file, in which step.  The point that fails sets
 * it; the public call that returns -1 hands it on in a CFGFILE_NOTE_FAILED
 * note, with the errno the call returns.  There is one record per thread,
 * cleared as each read or update begins, and the first point to set it
 * keeps it: the callers up the chain only pass the failure on, and their
 * broader guess must not replace the place nearest the cause.
 */
#ifndef CFGFILE_FAILURE_H
#define CFGFILE_FAILURE_H

#include <cstddef>

namespace cfgfile::detail {

struct call_context;

/* The files a call works on.  source and destination are those of a copy:
   in an update, "temp.$$$" and the configuration file. */
enum class failed_file : unsigned char { none, config, temp, directory, source, destination };

/* The steps: record is the crash record, read or written. */
enum class failed_step : unsigned char { none, open, lock, read, write, sync, copy, record };

struct failure {
    failed_file file = failed_file::none;
    failed_step step = failed_step::none;
};

/* This thread's record. */
failure &current_failure() noexcept;

inline void clear_failure() noexcept { current_failure() = failure{}; }

/* Records file and step unless a point nearer the cause already has.
   Returns false, so that a failing point can return it. */
bool failed(failed_file file, failed_step step) noexcept;
/* The same for a failing point that returns its error: returns error. */
inline int failed(failed_file file, failed_step step, int error) noexcept
{
    failed(file, step);
    return error;
}

/* The one-line text of the recorded failure of a call on the configuration
   file path that failed with error, into message, and the failing file's
   name (path itself, or an absolute name for "temp.$$$" and the working
   directory) into name.  Returns name, or NULL for a call that failed
   before it opened any file (nothing recorded). */
const char *describe_failure(const char *path, int error, char *message, std::size_t message_size, char *name,
                             std::size_t name_size) noexcept;

/* Hands the recorded failure of a call that returns -1 with error to the
   call's note function, if it has one, as a CFGFILE_NOTE_FAILED note. */
void tell_failure(const call_context &ctx, int error) noexcept;

} // namespace cfgfile::detail

#endif
