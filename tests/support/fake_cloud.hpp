#pragma once
// The stand-in cloud: an HTTP(S) server on loopback that answers canned
// replies per method and path and records every request it receives.

#include <httplib.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk::testing {

struct RecordedRequest {
    std::string method;
    std::string path;  // without the query
    std::multimap<std::string, std::string> params;
    std::multimap<std::string, std::string, httplib::detail::ci> headers;
    std::string body;
    // The parts of a multipart/form-data body, in body order.
    std::vector<httplib::MultipartFormData> files;

    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

struct CannedReply {
    int status = 200;
    std::string body = "{}";
    std::string content_type = "application/json";
    int delay_ms = 0;  // answer only after this wait (time-out tests)
};

class FakeCloud {
public:
    // Plain HTTP on 127.0.0.1 and a free port.
    FakeCloud();
    // Plain HTTP on `port` of 127.0.0.1 (a stand-in for a local peer whose
    // address is fixed, such as a control agent on port 8000).
    explicit FakeCloud(int port);
    // HTTPS with the given certificate and key files, on `port` of 127.0.0.1
    // when it is not 0 (a service reached by a URL without a port needs 443).
    FakeCloud(const std::string& cert_file, const std::string& key_file, int port = 0);
    ~FakeCloud();
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    // Replies to `method` `path` in turn; the last one repeats.
    void on(const std::string& method, const std::string& path, std::vector<CannedReply> replies);
    void on(const std::string& method, const std::string& path, CannedReply reply) {
        on(method, path, std::vector<CannedReply>{std::move(reply)});
    }

    std::vector<RecordedRequest> requests() const;
    void clear();

    int port() const { return port_; }
    std::string url() const;  // scheme://127.0.0.1:port

private:
    void start(int port = 0);
    void handle(const httplib::Request& req, httplib::Response& res);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    bool tls_ = false;
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::vector<CannedReply>> replies_;
    std::map<std::pair<std::string, std::string>, std::size_t> served_;
    std::vector<RecordedRequest> requests_;
};

}  // namespace vesk::testing
