// SPDX-License-Identifier: MIT
/*
 * libFuzzer target for input_config: any file, table and section (layout in
 * fuzz_case.h).  Beyond the sanitizers' own checks, what must hold for every
 * input: -1 exactly when there is no file, the file unchanged, no variable of
 * an invalid row touched, and no more assignments than pairs of a line piece
 * and a valid row.
 */
#include "fuzz_case.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzz::enter_private_directory(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::fuzz_case c(data, size);
    ::unlink(fuzz::config_name);
    if (c.write_file && !fuzz::write_bytes(fuzz::config_name, c.file)) fuzz::fail("cannot write the file");

    int result = input_config(fuzz::config_name, c.table_arg(), c.section_arg());

    if (!c.write_file) {
        if (result != -1) fuzz::fail("a missing file gave a count");
        return 0;
    }
    if (result < 0) fuzz::fail("an existing file gave -1");
    if (fuzz::read_bytes(fuzz::config_name) != c.file) fuzz::fail("the file was changed");
    if (fuzz::exists(fuzz::temp_name)) fuzz::fail("a temporary file appeared");

    std::size_t valid = 0;
    for (std::size_t i = 0; i < c.live_rows(); ++i) {
        const fuzz::row &r = c.rows[i];
        if (fuzz::valid_type(r.type)) {
            ++valid;
        } else if (std::memcmp(r.variable.get(), r.initial.data(), r.capacity) != 0) {
            fuzz::fail("an invalid row's variable was written");
        }
    }
    /* Each piece of a line holds at least one byte. */
    if (static_cast<std::size_t>(result) > valid * c.file.size()) fuzz::fail("more assignments than possible");
    return 0;
}
