// The header as Python sees it: the six fields by name, in file order. Both
// modules take it from here (libqev.qevreader's dict, and the keyword
// arguments of qevio.Header), so the fields' Python names are written once.
#pragma once

#include <pybind11/pybind11.h>

#include "qev/qev.hpp"

namespace qev::python {

inline pybind11::dict header_fields(const qev::header& hdr) {
    pybind11::dict fields;
    fields["version"] = hdr.version;
    fields["width"] = hdr.width;
    fields["height"] = hdr.height;
    fields["bits_per_pixel"] = hdr.bits_per_pixel;
    fields["bytes_per_pixel"] = hdr.bytes_per_pixel;
    fields["compressed"] = hdr.compressed;
    return fields;
}

} // namespace qev::python
