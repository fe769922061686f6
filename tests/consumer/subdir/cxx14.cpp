// SPDX-License-Identifier: MIT
// A C++14 target of the embedding project: linking cfgfile::cfgfile must
// leave its standard as the project set it, since the header is C and the
// library's C++17 is its own business.
#include <cfgfile.h>

#include <cstdint>
#include <cstdio>

static_assert(__cplusplus == 201402L, "linking cfgfile::cfgfile changed this target's C++ standard");

int main()
{
    std::int32_t port = 0;
    const config_entry table[] = {
        {"port", CFG_LONG, &port, 0},
        {nullptr, 0, nullptr, 0},
    };
    if (input_config("missing.cfg", table, "[net]") != -1) {
        std::fputs("c++14 consumer: a missing file does not give -1\n", stderr);
        return 1;
    }
    std::puts("c++14 consumer: ok");
    return 0;
}
