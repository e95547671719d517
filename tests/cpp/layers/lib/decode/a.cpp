// Reaches across to the encoder.
#include "encode/b.hpp"
#include "format/f.hpp"
