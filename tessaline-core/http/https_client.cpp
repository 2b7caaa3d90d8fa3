#include "http/https_client.hpp"

#include "logging/logging.hpp"
#include "runtime/task.hpp"
#include "test_hooks.hpp"

#include <curl/curl.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace tessaline::http {

namespace {

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

size_t write_header(char* data, size_t size, size_t count, void* user) {
    auto* response = static_cast<ClientResponse*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        response->headers = Headers();  // a new response head (after 100 Continue)
        return size * count;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        response->headers.add(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * count;
}

}  // namespace

struct HttpClient::Impl {
    Options options;
    std::string roots;
    CURLSH* share = nullptr;
    std::mutex share_mutexes[CURL_LOCK_DATA_LAST];
    std::mutex idle_mutex;
    std::vector<CURL*> idle;  // easy handles to reuse
    std::atomic<long> opened{0};

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->share_mutexes[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->share_mutexes[data].unlock();
    }
};

HttpClient::HttpClient(Options options) : impl_(std::make_unique<Impl>()) {
    static CurlGlobal global;
    impl_->options = std::move(options);
    impl_->roots = std::string(builtin_root_certificates());
    if (!impl_->options.extra_root_pem.empty()) impl_->roots += "\n" + impl_->options.extra_root_pem;
    impl_->share = curl_share_init();
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient::~HttpClient() {
    for (auto* easy : impl_->idle) curl_easy_cleanup(easy);
    curl_share_cleanup(impl_->share);
}

long HttpClient::connections_opened() const { return impl_->opened.load(); }

Result<ClientResponse> HttpClient::send(const ClientRequest& request) {
    CURL* easy = nullptr;
    {
        std::lock_guard lock(impl_->idle_mutex);
        if (!impl_->idle.empty()) {
            easy = impl_->idle.back();
            impl_->idle.pop_back();
        }
    }
    if (!easy) {
        easy = curl_easy_init();
        if (!easy) return fail("cannot make an HTTP request handle");
    }
    curl_easy_reset(easy);

    ClientResponse response;
    curl_easy_setopt(easy, CURLOPT_SHARE, impl_->share);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy, CURLOPT_SSL_ENABLE_ALPN, 0L);
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2 | CURL_SSLVERSION_MAX_TLSv1_3);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_blob blob{impl_->roots.data(), impl_->roots.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 90L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, write_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &response);
    if (request.deadline) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.deadline->count()));

    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "HEAD") curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    curl_slist* headers = nullptr;
    // libcurl's own additions that a caller did not ask for
    headers = curl_slist_append(headers, "Expect:");
    for (const auto& h : request.headers.fields()) headers = curl_slist_append(headers, (h.name + ": " + h.value).c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

    CURLcode code = curl_easy_perform(easy);
    curl_slist_free_all(headers);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    long connects = 0;
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
    impl_->opened += connects;
    curl_easy_setopt(easy, CURLOPT_SHARE, nullptr);
    {
        std::lock_guard lock(impl_->idle_mutex);
        impl_->idle.push_back(easy);
    }
    if (code != CURLE_OK) return fail(curl_easy_strerror(code));
    response.status = static_cast<int>(status);
    return response;
}

boost::asio::awaitable<Result<ClientResponse>> HttpClient::request(ClientRequest request) {
    co_return co_await spawn_blocking([this, request = std::move(request)] { return send(request); });
}

std::shared_ptr<HttpClient> new_https_client() {
    HttpClient::Options options;
    // Test builds reach their own HTTPS servers; an installable build reads no
    // root from its environment.
    auto test_root = test_trust_root_pem();
    if (!test_root) {
        log_target("tessaline_core::http::client")->warn("{}", test_root.error().chain());
    } else if (*test_root) {
        options.extra_root_pem = std::move(**test_root);
    }
    return std::make_shared<HttpClient>(std::move(options));
}

std::shared_ptr<HttpClient> new_https_client_with_root(std::string root_pem) {
    return std::make_shared<HttpClient>(HttpClient::Options{true, std::move(root_pem)});
}

std::shared_ptr<HttpClient> new_http_client() { return std::make_shared<HttpClient>(HttpClient::Options{}); }

}  // namespace tessaline::http
