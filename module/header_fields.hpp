// The header as Python sees it: the six fields by name, in file order. Both
// modules take it from here (libqev.qevreader's dict, and the keyword
// arguments of qevio.Header, whose names qevio._core also lists), so the
// fields' Python names are written once.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include <pybind11/pybind11.h>

#include "qev/qev.hpp"

namespace qev::python {

inline constexpr std::array<std::pair<const char*, std::int32_t qev::header::*>, 6> header_members =
    {{
        {"version", &qev::header::version},
        {"width", &qev::header::width},
        {"height", &qev::header::height},
        {"bits_per_pixel", &qev::header::bits_per_pixel},
        {"bytes_per_pixel", &qev::header::bytes_per_pixel},
        {"compressed", &qev::header::compressed},
    }};

inline pybind11::dict header_fields(const qev::header& hdr) {
    pybind11::dict fields;
    for (const auto& [name, member] : header_members) fields[name] = hdr.*member;
    return fields;
}

} // namespace qev::python
