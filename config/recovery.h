/* SPDX-License-Identifier: MIT */
/*
 * What an interrupted update left (recovery.cpp): where a locked file's
 * complete text lies, and how the updater settles it.
 */
#ifndef CFGFILE_RECOVERY_H
#define CFGFILE_RECOVERY_H

#include "guards.h"
#include "platform.h"
#include "record.h"

namespace cfgfile::detail {

/* Where the complete text of a locked regular file lies. */
enum class text_place {
    file,     /* in the file itself */
    temp,     /* in the temporary file the record names (recovery::temp),
                 which the file is still to get */
    record,   /* in the record itself (rec.text), which the file is still to get */
    missing,  /* nowhere: an update made the file and stopped before its text */
    busy,     /* out of this caller's reach (errno EBUSY) */
    failed    /* errno */
};

struct recovery {
    text_place place = text_place::failed;
    /* place file: the record no longer applies (the copy it asks for is
       done, or someone has written the file since) and is to be removed. */
    bool drop = false;
    update_record rec;
    handle_guard temp;
};

/* Where the complete text of the locked regular file lies, decided from its
   record and its contents alone; nothing is changed. */
void find_text(os_handle file, const file_info &info, recovery &out);

/* The updater's side: the locked file's record settled (the interrupted
   update finished or given up) so that the file holds its complete text;
   missing is set when it counts as missing.  With only_temp, called for
   the "temp.$$$" of that identity, only an update whose text lies there is
   finished, and other trouble of that file is left to its own calls.
   False with errno. */
bool settle(os_handle file, const file_info &info, bool &missing, const file_id *only_temp = nullptr);

} // namespace cfgfile::detail

#endif
