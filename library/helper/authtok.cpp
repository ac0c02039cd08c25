/*
 * Prints one line on standard output: the stored token, the token of a fresh sign-in, or the
 * fallback text. run() drives the steps through the Client interface, so it works with whatever
 * client its argument makes. The quiet phase has to end before the first answer is written,
 * otherwise the answer would go to the null device as well.
 */
#include "library/helper/authtok.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "library/helper/api.hpp"
#include "platform/module_loader.hpp"

namespace library::helper::authtok {
namespace {

class CloudClient : public Client {
public:
    // A throw here happens inside run()'s try block and so ends as the fallback answer.
    CloudClient() { cloud_.require_credentials(); }
    bool get_node_authtok() override { return cloud_.get_node_authtok(); }
    bool authenticate_node() override { return cloud_.authenticate_node(); }
    std::string node_token() const override { return cloud_.node_token; }

private:
    api::Cloud cloud_;
};

void flush_all() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
}

// Standard output on the null device for its lifetime; what was written
// meanwhile is flushed into it before the real one comes back.
class Silenced {
public:
    Silenced() {
        // Text buffered earlier must leave before fd 1 changes, or it would vanish into the null
        // device.
        flush_all();
        saved_ = ::dup(1);
        if (saved_ < 0) throw std::runtime_error("cannot keep standard output");
        null_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null_ < 0 || ::dup2(null_, 1) < 0) {
            // A constructor that throws gets no destructor call, so the saved descriptor is put
            // back by hand.
            restore();
            throw std::runtime_error("cannot open the null device");
        }
    }
    ~Silenced() { restore(); }
    void restore() {
        // A negative saved_ means already restored, which lets run() call this before the
        // destructor does.
        if (saved_ < 0) return;
        flush_all();
        std::cout.clear();
        ::dup2(saved_, 1);
        ::close(saved_);
        saved_ = -1;
        if (null_ >= 0) ::close(null_);
        null_ = -1;
    }

private:
    int saved_ = -1;
    int null_ = -1;
};

void answer(const std::string& text) {
    std::cout << text << '\n';
    std::cout.flush();
    if (!std::cout) throw std::runtime_error("cannot write the answer");
}

}  // namespace

std::unique_ptr<Client> make_cloud_client() {
    return std::make_unique<CloudClient>();
}

void run(const MakeClient& make) {
    try {
        std::unique_ptr<Client> client;
        {
            Silenced silenced;
            client = make();
            // The result is ignored; whether a token was stored is judged by node_token() being
            // non-empty.
            client->get_node_authtok();
            silenced.restore();
        }
        const std::string stored = client->node_token();
        if (!stored.empty()) return answer(stored);
        if (client->authenticate_node()) return answer(client->node_token());
        return answer(kNotFound);
    } catch (const std::exception&) {
        // A failed write in answer() also lands here, and its error state would make the fallback
        // fail too.
        std::cout.clear();
    }
    answer(kNotFound);
}

void main() {
    run(make_cloud_client);
}

namespace {
using Main = void (*)();
const platform::module_loader::Registration main_entry{"library.helper.authtok", "main",
                                                       static_cast<Main>(&main)};
}  // namespace

}  // namespace library::helper::authtok
