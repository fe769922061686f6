/* SPDX-License-Identifier: MIT */
/*
 * Owners that release what they hold exactly once: a handle of the platform
 * seam, and a heap block.  Header only.
 */
#ifndef CFGFILE_GUARDS_H
#define CFGFILE_GUARDS_H

#include "platform.h"

#include <cstddef>
#include <cstdlib>

namespace cfgfile::detail {

/* Owns a handle of the platform seam; not copyable, so it is closed exactly
   once. */
struct handle_guard {
    os_handle h = os_handle::none;
    explicit handle_guard(os_handle handle = os_handle::none) : h(handle) {}
    handle_guard(const handle_guard &) = delete;
    handle_guard &operator=(const handle_guard &) = delete;
    ~handle_guard() { os_close(h); }
    void reset(os_handle handle = os_handle::none)
    {
        os_close(h);
        h = handle;
    }
};

/* A heap block that is freed exactly once; p is null when none was had. */
struct buffer_guard {
    char *p;
    explicit buffer_guard(std::size_t n) : p(static_cast<char *>(std::malloc(n))) {}
    buffer_guard(const buffer_guard &) = delete;
    buffer_guard &operator=(const buffer_guard &) = delete;
    ~buffer_guard() { std::free(p); }
};

} // namespace cfgfile::detail

#endif
