// File names on their way to the system, for every binding of the project.
#pragma once

#include <string_view>

#include <pybind11/pybind11.h>

namespace qev::python {

// The system takes a name up to its first NUL, so a NUL inside one would
// silently shorten it: it is refused, with the ValueError that open() raises.
inline void refuse_embedded_nul(std::string_view name) {
    if (name.find('\0') != std::string_view::npos)
        throw pybind11::value_error("embedded null byte");
}

} // namespace qev::python
