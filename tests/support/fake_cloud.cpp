/*
 * Serves canned replies from an httplib server on a thread of its own. Each constructor picks a
 * plain or TLS server and passes it to start(), which routes requests to handle(), binds the port
 * and launches the thread. Requests are recorded and matched to their replies under one mutex, so
 * a test may set replies or read records while the server runs.
 */
#include "tests/support/fake_cloud.hpp"

#include <chrono>
#include <stdexcept>

namespace vesk::testing {

FakeCloud::FakeCloud() : server_(std::make_unique<httplib::Server>()) {
    start();
}

FakeCloud::FakeCloud(int port) : server_(std::make_unique<httplib::Server>()) {
    start(port);
}

FakeCloud::FakeCloud(const std::string& cert_file, const std::string& key_file, int port)
    : server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())), tls_(true) {
    if (!server_->is_valid()) throw std::runtime_error("fake cloud: bad certificate or key");
    start(port);
}

FakeCloud::~FakeCloud() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

void FakeCloud::start(int port) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    for (const char* pattern : {".*"}) {
        server_->Get(pattern, handler);
        server_->Post(pattern, handler);
        server_->Put(pattern, handler);
        server_->Delete(pattern, handler);
        server_->Patch(pattern, handler);
    }
    port_ = port > 0 ? (server_->bind_to_port("127.0.0.1", port) ? port : -1)
                     : server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake cloud: cannot bind");
    // listen_after_bind() blocks until the server stops, hence the thread. Waiting for
    // is_running() means a constructed object is ready for requests.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void FakeCloud::on(const std::string& method, const std::string& path, std::vector<CannedReply> replies) {
    std::lock_guard guard(mutex_);
    replies_[{method, path}] = std::move(replies);
    // Setting replies again restarts their sequence from the first one.
    served_[{method, path}] = 0;
}

void FakeCloud::handle(const httplib::Request& req, httplib::Response& res) {
    CannedReply reply{404, R"({"error": "no canned reply"})"};
    {
        std::lock_guard guard(mutex_);
        std::vector<httplib::MultipartFormData> files;
        for (const auto& [field, part] : req.files) files.push_back(part);
        // Recorded before the look-up, so requests answered with the 404 appear too.
        requests_.push_back({req.method, req.path, req.params, req.headers, req.body, std::move(files)});
        auto it = replies_.find({req.method, req.path});
        if (it != replies_.end() && !it->second.empty()) {
            auto& count = served_[{req.method, req.path}];
            // With two replies, counts 0, 1 and 2 pick indexes 0, 1 and 1.
            reply = it->second[std::min(count, it->second.size() - 1)];
            ++count;
        }
    }
    // Sleeps after the lock is released, so a delayed reply doesn't block other requests or the
    // test's own calls.
    if (reply.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
    res.status = reply.status;
    res.set_content(reply.body, reply.content_type);
}

std::vector<RecordedRequest> FakeCloud::requests() const {
    std::lock_guard guard(mutex_);
    return requests_;
}

void FakeCloud::clear() {
    std::lock_guard guard(mutex_);
    // Forgets the records only; canned replies and their positions stay.
    requests_.clear();
}

std::string FakeCloud::url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace vesk::testing
