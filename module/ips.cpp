#include "module/ips.hpp"

namespace module::ips {

void Gardal::rebuild() {
    throw NotInstalled();
}

void Gardal::rebuild_signatures(bool) {
    throw NotInstalled();
}

}  // namespace module::ips
