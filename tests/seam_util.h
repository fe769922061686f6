/* SPDX-License-Identifier: MIT */
/* The seam's calls in the forms the tests use them: a handle (none on
   failure) and a count (-1 on failure), for tests that look only at what
   they open or read. */
#ifndef CFGFILE_SEAM_UTIL_H
#define CFGFILE_SEAM_UTIL_H

#include "platform.h"

#include <cstddef>

namespace test {

inline cfgfile::detail::os_handle opened(const char *path, unsigned how)
{
    cfgfile::detail::os_handle h = cfgfile::detail::os_handle::none;
    return cfgfile::detail::os_open(path, how, h) == 0 ? h : cfgfile::detail::os_handle::none;
}

inline std::ptrdiff_t read_count(cfgfile::detail::os_handle h, void *buf, std::size_t n)
{
    std::size_t got = 0;
    return cfgfile::detail::os_read(h, buf, n, got) == 0 ? static_cast<std::ptrdiff_t>(got) : -1;
}

} // namespace test

#endif
