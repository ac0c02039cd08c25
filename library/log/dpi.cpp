#include "library/log/dpi.hpp"
