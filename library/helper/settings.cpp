/*
 * Fills a path template by replacing its single marker with a value.
 */
#include "library/helper/settings.hpp"

#include <stdexcept>
#include <string>

namespace library::helper::settings {

std::string fill(std::string_view path_template, std::string_view value) {
    const auto at = path_template.find("{}");
    // The second search starts after the first marker. "/etc/ucarp/{}.sh" with "eth0" gives
    // "/etc/ucarp/eth0.sh"; a "{}" inside the value is left as it is.
    if (at == std::string_view::npos || path_template.find("{}", at + 2) != std::string_view::npos)
        throw std::invalid_argument("path template needs exactly one {}: " + std::string(path_template));
    std::string out(path_template.substr(0, at));
    out += value;
    out += path_template.substr(at + 2);
    return out;
}

}  // namespace library::helper::settings
