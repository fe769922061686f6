// SPDX-License-Identifier: MIT
/*
 * The failure record of failure.h and the text of its note: the step, the
 * file with enough of its place to find it ("temp.$$$" lies in the working
 * directory, which is not where the configuration file is), and the errno
 * by its name and number.  No strerror: its text may live in a buffer that
 * another thread's call overwrites.
 */
#include "failure.h"
#include "notes.h"
#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace cfgfile::detail {

failure &current_failure() noexcept
{
    static thread_local failure record;
    return record;
}

bool failed(failed_file file, failed_step step) noexcept
{
    failure &f = current_failure();
    if (f.file == failed_file::none) {
        f.file = file;
        f.step = step;
    }
    return false;
}

namespace {

struct errno_name {
    int code;
    const char *name;
};

/* The codes a call on files can end with; any other is given by number
   alone. */
constexpr errno_name errno_names[] = {
    {EPERM, "EPERM"},         {ENOENT, "ENOENT"},   {EIO, "EIO"},         {ENXIO, "ENXIO"},
    {E2BIG, "E2BIG"},         {EBADF, "EBADF"},     {EAGAIN, "EAGAIN"},   {ENOMEM, "ENOMEM"},
    {EACCES, "EACCES"},       {EBUSY, "EBUSY"},     {EEXIST, "EEXIST"},   {EXDEV, "EXDEV"},
    {ENODEV, "ENODEV"},       {ENOTDIR, "ENOTDIR"}, {EISDIR, "EISDIR"},   {EINVAL, "EINVAL"},
    {ENFILE, "ENFILE"},       {EMFILE, "EMFILE"},   {EFBIG, "EFBIG"},     {ENOSPC, "ENOSPC"},
    {EROFS, "EROFS"},         {EMLINK, "EMLINK"},   {ERANGE, "ERANGE"},   {EDEADLK, "EDEADLK"},
    {ENAMETOOLONG, "ENAMETOOLONG"}, {ENOLCK, "ENOLCK"}, {ENOTSUP, "ENOTSUP"}, {EINTR, "EINTR"},
#if defined(ELOOP)
    {ELOOP, "ELOOP"},
#endif
#if defined(ETXTBSY)
    {ETXTBSY, "ETXTBSY"},
#endif
#if defined(EOVERFLOW)
    {EOVERFLOW, "EOVERFLOW"},
#endif
#if defined(EDQUOT)
    {EDQUOT, "EDQUOT"},
#endif
#if defined(ETIMEDOUT)
    {ETIMEDOUT, "ETIMEDOUT"},
#endif
#if defined(ENODATA)
    {ENODATA, "ENODATA"},
#endif
#if defined(ESTALE)
    {ESTALE, "ESTALE"},
#endif
};

const char *name_of_errno(int code)
{
    for (const errno_name &e : errno_names)
        if (e.code == code) return e.name;
    return nullptr;
}

const char *step_word(failed_step step)
{
    switch (step) {
    case failed_step::open: return "open";
    case failed_step::lock: return "lock";
    case failed_step::read: return "read";
    case failed_step::write: return "write";
    case failed_step::sync: return "sync";
    case failed_step::copy: return "copy";
    case failed_step::record: return "record";
    case failed_step::none: break;
    }
    return nullptr;
}

/* The working directory into out; "." where it cannot be told. */
void working_directory(char *out, std::size_t size)
{
    if (!os_current_directory(out, size)) std::snprintf(out, size, ".");
}

/* dir and a name in it, with one separator between them. */
void join(char *out, std::size_t size, const char *dir, const char *name)
{
    std::size_t n = std::strlen(dir);
    bool separated = n > 0 && (dir[n - 1] == '/' || dir[n - 1] == '\\');
    std::snprintf(out, size, "%s%s%s", dir, separated ? "" : "/", name);
}

} // namespace

const char *describe_failure(const char *path, int error, char *message, std::size_t message_size, char *name,
                             std::size_t name_size) noexcept
{
    const failure f = current_failure();
    char code[64];
    const char *ename = name_of_errno(error);
    if (ename) std::snprintf(code, sizeof code, "%s (errno %d)", ename, error);
    else std::snprintf(code, sizeof code, "errno %d", error);
    if (f.file == failed_file::none) {
        std::snprintf(message, message_size, "failed before any file was opened: %s", code);
        return nullptr;
    }

    const char *config = path ? path : "(none)";
    char dir[4096];
    char where[sizeof dir + 64];
    const char *file_text = nullptr;   /* the file, in words */
    const char *side = "";             /* which end of a copy */
    std::snprintf(name, name_size, "%s", config);
    switch (f.file) {
    case failed_file::none:   /* told above */
    case failed_file::config:
        std::snprintf(where, sizeof where, "the configuration file %s", config);
        break;
    case failed_file::destination:
        side = "its destination, ";
        std::snprintf(where, sizeof where, "the configuration file %s", config);
        break;
    case failed_file::temp:
    case failed_file::source:
        if (f.file == failed_file::source) side = "its source, ";
        working_directory(dir, sizeof dir);
        join(name, name_size, dir, "temp.$$$");
        std::snprintf(where, sizeof where, "\"temp.$$$\" in the working directory %s", dir);
        break;
    case failed_file::directory:
        working_directory(dir, sizeof dir);
        std::snprintf(name, name_size, "%s", dir);
        std::snprintf(where, sizeof where, "the working directory %s", dir);
        break;
    }
    file_text = where;

    const bool copy = f.file == failed_file::source || f.file == failed_file::destination;
    const char *step = step_word(f.step);
    if (copy) {
        /* A copy's own step says what it was doing at that end. */
        if (step) std::snprintf(message, message_size, "copy failed at %s%s (%s): %s", side, file_text, step, code);
        else std::snprintf(message, message_size, "copy failed at %s%s: %s", side, file_text, code);
    } else if (step) {
        std::snprintf(message, message_size, "%s failed on %s: %s", step, file_text, code);
    } else {
        std::snprintf(message, message_size, "failed on %s: %s", file_text, code);
    }
    return name;
}

void tell_failure(const call_context &ctx) noexcept
{
    if (!ctx.notes()) return;
    const int e = errno;
    char message[4096 + 256];
    char name[4096 + 16];
    const char *named = describe_failure(ctx.path, e, message, sizeof message, name, sizeof name);
    ctx.tell(CFGFILE_NOTE_FAILED, 0, named, message);
    errno = e;
}

} // namespace cfgfile::detail
