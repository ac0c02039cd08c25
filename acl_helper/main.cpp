/*
 * Starts the helper and returns its status as exit code.
 */
#include "acl_helper/ssl_users_acl.hpp"

int main() {
    return acl_helper::run();
}
