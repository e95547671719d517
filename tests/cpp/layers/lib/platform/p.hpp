#pragma once

#include "io/x.hpp"
#include "platform/q.hpp"
