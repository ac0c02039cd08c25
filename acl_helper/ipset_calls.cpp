/*
 * Fills the table of libipset calls by position, so the entries must stay in the order of the
 * struct's members.
 */
#include "acl_helper/ipset_calls.hpp"

#include <libipset/parse.h>
#include <libipset/types.h>

namespace acl_helper {

IpsetCalls ipset_calls{
    &ipset_load_types,
    &ipset_init,
    &ipset_custom_printf,
    &ipset_session,
    &ipset_parse_setname,
    &ipset_cmd,
    &ipset_session_report_type,
    &ipset_session_report_msg,
    &ipset_session_report_reset,
    &ipset_envopt_test,
    &ipset_fini,
};

}  // namespace acl_helper
