/*
 * Returns the library's version as "major.minor.patch", built at compile time from three version
 * macros.
 */
#include "qev/qev.hpp"

#define QEV_STRINGIFY(x) #x
// Passing each part through QEV_STRINGIFY expands the macro first, so its number, not its name, is
// quoted.
#define QEV_VERSION_TEXT(major, minor, patch) \
    QEV_STRINGIFY(major) "." QEV_STRINGIFY(minor) "." QEV_STRINGIFY(patch)

namespace qev {

const char* version() {
    return QEV_VERSION_TEXT(QEV_VERSION_MAJOR, QEV_VERSION_MINOR, QEV_VERSION_PATCH);
}

} // namespace qev
