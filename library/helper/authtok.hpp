#pragma once
// The node token tool: prints the node's bearer token for the cloud API, or
// "TOKEN_NOT_FOUND", on standard output. The stored token is used when there
// is one; otherwise the node signs in afresh.
//
// While the client is made and loads the stored token, standard output (fd 1)
// is the null device: nothing written then comes out, also not later from a
// buffer. The sign-in itself writes to the real standard output.

#include <functional>
#include <memory>
#include <string>

namespace library::helper::authtok {

// What the tool asks of the cloud client.
class Client {
public:
    virtual ~Client() = default;
    virtual bool get_node_authtok() = 0;
    virtual bool authenticate_node() = 0;
    virtual std::string node_token() const = 0;
};

// Makes the client; an error raised here is a failed construction.
using MakeClient = std::function<std::unique_ptr<Client>()>;

// The cloud client of the node; raises when the node has no credentials.
std::unique_ptr<Client> make_cloud_client();

// The tool's steps with the client `make` gives. Errors on the way print
// "TOKEN_NOT_FOUND"; an error while printing the answer on that path passes
// on.
void run(const MakeClient& make);

// run() with the node's cloud client.
void main();

inline constexpr const char* kNotFound = "TOKEN_NOT_FOUND";
inline constexpr const char* kInstallFolder = "/opt/control.setvesk/";

}  // namespace library::helper::authtok
