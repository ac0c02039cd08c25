#pragma once
// The calls the helper makes into libipset, gathered in one replaceable
// table so that tests can make the library fail where a real kernel set
// cannot (a failed initialisation, a failed listing, members the kernel
// refuses).

#include <libipset/ipset.h>
#include <libipset/session.h>

namespace acl_helper {

struct IpsetCalls {
    void (*load_types)();
    struct ipset* (*init)();
    int (*custom_printf)(struct ipset* handle, ipset_custom_errorfn custom_error,
                         ipset_standard_errorfn standard_error, ipset_print_outfn output, void* data);
    struct ipset_session* (*session)(struct ipset* handle);
    int (*parse_setname)(struct ipset_session* session, enum ipset_opt option, const char* name);
    int (*cmd)(struct ipset_session* session, enum ipset_cmd command, uint32_t line_number);
    enum ipset_err_type (*report_type)(const struct ipset_session* session);
    const char* (*report_msg)(const struct ipset_session* session);
    void (*report_reset)(struct ipset_session* session);
    bool (*envopt_test)(struct ipset_session* session, enum ipset_envopt option);
    int (*fini)(struct ipset* handle);
};

// The library's own functions unless a test put others in their place.
extern IpsetCalls ipset_calls;

}  // namespace acl_helper
