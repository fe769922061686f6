/* SPDX-License-Identifier: MIT */
/*
 * CFGFILE_EXPORT marks the definitions of the public functions and
 * bool_names as cfgfile.h declares them: exported from a shared build,
 * which hides every other symbol.
 */
#ifndef CFGFILE_EXPORT_H
#define CFGFILE_EXPORT_H

#include "cfgfile.h"

#define CFGFILE_EXPORT CFGFILE_API

#endif
