#include "library/log/proxylogship.hpp"
