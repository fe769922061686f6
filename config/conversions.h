/* SPDX-License-Identifier: MIT */
/*
 * The type codes and their value conversions (conversions.cpp): a value
 * text into a row's variable, and the variable back into its written form,
 * with the number engines they use.
 */
#ifndef CFGFILE_CONVERSIONS_H
#define CFGFILE_CONVERSIONS_H

#include "cfgfile.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace cfgfile::detail {

/* A row's type code is one of CFG_CHAR .. CFG_STRING. */
constexpr bool valid_type(int type) { return type >= CFG_CHAR && type <= CFG_STRING; }

/* Capacity of a CFG_STRING variable whose row gives size 0. */
constexpr std::size_t standard_string_size = 253;

/* Room for the written form of any non-string value ("-1.23457e+308"). */
constexpr std::size_t value_text_size = 48;

/* Reader conversion: store the value text into row.value by row.type, or leave
   the variable as it was when the text holds no value of that type.
   row.type must be valid. */
void read_value(const config_entry &row, std::string_view text);

/* Writer conversion: the written form of row.value by row.type, without the
   line end, for an entry line whose name has name_length characters.  The
   result lies in scratch, or for CFG_STRING in the variable itself.
   row.type must be valid. */
std::string_view write_value(const config_entry &row, std::size_t name_length, char (&scratch)[value_text_size]);

/* Integer texts: blanks, a sign, for base 16 an optional 0x, then digits of
   base, accumulated modulo 2^32 and negated for '-'.  No digit: nullopt. */
std::optional<std::uint32_t> scan_integer(std::string_view text, unsigned base);

/* Floating texts: blanks, a sign, digits with an optional point (at least one
   digit), an optional exponent; converted to the nearest double (an infinity
   when beyond its range).  No digit: nullopt. */
std::optional<double> scan_decimal(std::string_view text);

/* The general floating form of v (six significant digits, three-digit
   exponent) into out, which has room for value_text_size bytes; returns the
   length written.  No terminator is stored. */
std::size_t format_general(double v, char *out);

/* How much of a value text a row's conversion takes. */
enum class value_fit {
    whole,         /* every character, and the value fits the row's type */
    none,          /* no character: the variable stays as it was */
    partial,       /* a number that ends before the text does ("2,5") */
    out_of_range   /* a number beyond the row's type: wrapped, or for a
                      floating row left as it was */
};

/* What read_value makes of text for row, which it does not change.
   row.type must be valid. */
value_fit fit_value(const config_entry &row, std::string_view text);

} // namespace cfgfile::detail

#endif
