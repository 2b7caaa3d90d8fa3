// The system's mDNS responder on Linux: avahi-daemon, reached through its
// client library on a poll thread of its own. The daemon answers queries,
// probes, announces, and publishes the addresses of the machine's
// interfaces; here we only hand it the service and keep it current.

#include "discovery/discovery.hpp"

#include "logging/logging.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/domain.h>
#include <avahi-common/thread-watch.h>
#include <fmt/format.h>

#include <strings.h>

#include <memory>

namespace tessaline::discovery {

namespace {

const Logger& responder_log() {
    static const Logger logger = log_target("tessaline_core::discovery");
    return logger;
}

// The TXT strings in the record's order (Avahi's list is built by
// prepending, so it is filled from the back).
AvahiStringList* txt_list(const TxtProperties& txt) {
    AvahiStringList* list = nullptr;
    for (auto it = txt.rbegin(); it != txt.rend(); ++it) {
        std::string entry = it->first + "=" + it->second;
        list = avahi_string_list_add_arbitrary(list, reinterpret_cast<const std::uint8_t*>(entry.data()), entry.size());
    }
    return list;
}

std::string avahi_text(int code) { return avahi_strerror(code); }

class AvahiResponder final : public MdnsResponder {
public:
    AvahiResponder() = default;
    ~AvahiResponder() override { shutdown(); }

    Result<> start() {
        poll_ = avahi_threaded_poll_new();
        if (!poll_) return fail("cannot make the Avahi poll thread");
        int error = 0;
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), &AvahiResponder::on_client, this,
                                   &error);
        if (!client_) return fail(avahi_text(error));
        if (avahi_threaded_poll_start(poll_) < 0) return fail("cannot start the Avahi poll thread");
        running_ = true;
        return {};
    }

    std::optional<std::string> check(const ServiceRecord& record) override {
        if (auto bad = check_txt(record.txt)) return bad;
        if (!avahi_is_valid_service_name(record.instance_name.c_str()))
            return fmt::format("{:?} is not a valid service name", record.instance_name);
        return std::nullopt;
    }

    std::optional<std::string> register_service(const ServiceRecord& record) override {
        Lock lock(poll_);
        record_ = record;
        name_ = record.instance_name;
        if (avahi_client_get_state(client_) != AVAHI_CLIENT_S_RUNNING) return std::nullopt;  // published once it runs
        int result = publish_locked();
        if (result < 0) return avahi_text(result);
        return std::nullopt;
    }

    void unregister_service(const std::string&) override {
        if (!running_) return;
        Lock lock(poll_);
        record_.reset();
        if (group_) avahi_entry_group_reset(group_);
    }

    void watch_host_name(std::function<void(std::string_view)> seen) override {
        if (!running_) return;
        Lock lock(poll_);
        host_seen_ = std::move(seen);
        if (avahi_client_get_state(client_) == AVAHI_CLIENT_S_RUNNING) tell_host_name_locked(client_);
    }

    void shutdown() override {
        if (poll_ && running_) avahi_threaded_poll_stop(poll_);
        running_ = false;
        if (client_) avahi_client_free(client_);  // frees its entry groups too
        client_ = nullptr;
        group_ = nullptr;
        if (poll_) avahi_threaded_poll_free(poll_);
        poll_ = nullptr;
    }

private:
    struct Lock {
        explicit Lock(AvahiThreadedPoll* poll) : poll_(poll) { avahi_threaded_poll_lock(poll_); }
        ~Lock() { avahi_threaded_poll_unlock(poll_); }
        AvahiThreadedPoll* poll_;
    };

    // The daemon publishes the addresses of its own host name; an SRV record
    // naming another host would not resolve, so the record names that host
    // only when it is the daemon's own (in any letter case).
    const char* host_for_record() const {
        const char* own = avahi_client_get_host_name_fqdn(client_);
        std::string wanted = record_->host_name;
        if (!wanted.empty() && wanted.back() == '.') wanted.pop_back();
        if (own && ::strcasecmp(own, wanted.c_str()) == 0) return nullptr;
        responder_log()->debug("the responder publishes host {} rather than {}", own ? own : "?", wanted);
        return nullptr;
    }

    // Called with the poll lock held (or on the poll thread).
    int publish_locked() {
        if (!record_) return 0;
        if (!group_) {
            group_ = avahi_entry_group_new(client_, &AvahiResponder::on_group, this);
            if (!group_) return avahi_client_errno(client_);
        }
        std::unique_ptr<AvahiStringList, decltype(&avahi_string_list_free)> txt(txt_list(record_->txt),
                                                                               &avahi_string_list_free);
        // Same name as the published service: only the TXT changes.
        if (published_ && published_name_ == name_)
            return avahi_entry_group_update_service_txt_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                               AvahiPublishFlags(0), name_.c_str(), "_tessaline._tcp",
                                                               nullptr, txt.get());
        avahi_entry_group_reset(group_);
        published_ = false;
        int result = avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                          AvahiPublishFlags(0), name_.c_str(), "_tessaline._tcp",
                                                          nullptr, host_for_record(), record_->port, txt.get());
        if (result < 0) return result;
        result = avahi_entry_group_commit(group_);
        if (result < 0) return result;
        published_ = true;
        published_name_ = name_;
        return 0;
    }

    static void on_client(AvahiClient* client, AvahiClientState state, void* self_ptr) {
        auto* self = static_cast<AvahiResponder*>(self_ptr);
        if (!self->client_) self->client_ = client;  // called from inside avahi_client_new
        switch (state) {
            case AVAHI_CLIENT_S_RUNNING:
                self->tell_host_name_locked(client);  // a name conflict may have changed it
                if (self->record_) {
                    if (int result = self->publish_locked(); result < 0)
                        responder_log()->warn("mDNS announcement failed: {}", avahi_text(result));
                }
                break;
            case AVAHI_CLIENT_S_COLLISION:
            case AVAHI_CLIENT_S_REGISTERING:
                // the daemon's host name changes: publish again once it runs
                if (self->group_) avahi_entry_group_reset(self->group_);
                self->published_ = false;
                break;
            case AVAHI_CLIENT_FAILURE:
                responder_log()->warn("mDNS announcement failed: {}", avahi_text(avahi_client_errno(client)));
                break;
            case AVAHI_CLIENT_CONNECTING: break;
        }
    }

    void tell_host_name_locked(AvahiClient* client) {
        if (!host_seen_) return;
        if (const char* own = avahi_client_get_host_name_fqdn(client)) host_seen_(own);
    }

    static void on_group(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self_ptr) {
        auto* self = static_cast<AvahiResponder*>(self_ptr);
        if (state == AVAHI_ENTRY_GROUP_COLLISION) {
            // Another server on the network has the name: take the next one.
            char* next = avahi_alternative_service_name(self->name_.c_str());
            responder_log()->warn("mDNS name {} is taken, announcing as {}", self->name_, next);
            self->name_ = next;
            avahi_free(next);
            self->published_ = false;
            self->publish_locked();
        } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
            responder_log()->warn("mDNS announcement failed: {}",
                                  avahi_text(avahi_client_errno(avahi_entry_group_get_client(group))));
        }
    }

    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiEntryGroup* group_ = nullptr;
    bool running_ = false;
    std::optional<ServiceRecord> record_;
    std::string name_;
    std::string published_name_;
    bool published_ = false;
    std::function<void(std::string_view)> host_seen_;
};

}  // namespace

Result<std::unique_ptr<MdnsResponder>> start_avahi_responder() {
    auto responder = std::make_unique<AvahiResponder>();
    if (auto started = responder->start(); !started) return std::unexpected(std::move(started.error()));
    return std::unique_ptr<MdnsResponder>(std::move(responder));
}

}  // namespace tessaline::discovery
