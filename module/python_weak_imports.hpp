// A pybind11 extension built for one Python version must refuse any other
// with pybind11's "Python version mismatch" ImportError, raised by the check
// at the top of its init function. For that check to run, the module has to
// load first. A build for 3.13 imports three functions that Python 3.11 and
// 3.12 do not export, and the loader binds every import when it opens the
// module, so there it would refuse the module with "undefined symbol" before
// the check ran. Imported weakly they are simply absent under those versions,
// and nothing calls them before the check has refused the module.
//
// A symbol is imported weakly only if every object file of the module refers
// to it weakly, and every file that includes pybind11 refers to these: the
// build puts this header in front of each of the extension's sources.
#pragma once

#include <Python.h>

#if PY_VERSION_HEX >= 0x030D0000
#pragma weak PyThreadState_GetUnchecked
#pragma weak PyObject_ClearManagedDict
#pragma weak PyObject_VisitManagedDict
#endif

// The other way round, a build for 3.12 imports a function that 3.13 no
// longer exports.
#if PY_VERSION_HEX < 0x030D0000
#pragma weak _PyThreadState_UncheckedGet
#endif

// PyByteArray_AS_STRING of 3.12, 3.13 and 3.14 refers to this array, which
// 3.15 no longer exports. An object's address is bound at load time even
// under lazy binding, so without this a build for any of them fails to load
// into 3.15 whatever the binding mode.
#if PY_VERSION_HEX < 0x030F0000
#pragma weak _PyByteArray_empty_string
#endif
