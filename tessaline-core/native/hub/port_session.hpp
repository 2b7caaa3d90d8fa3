#pragma once
// Two parts of the open port's session, each behind what it offers: who owns
// the port's jog and laser (PortOwners), and the requests whose answers the
// controller still owes (PendingAnswers). The hub owns both, so they run on
// the machine service task alone and take no lock.

#include "native/hub/hub_records.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaline::hub {

struct ReleasedOwners {
    bool jog = false;
    bool laser = false;
    friend bool operator==(const ReleasedOwners&, const ReleasedOwners&) = default;
};

// The socket that started a jog or switched a laser on, until it ends it or
// goes away; the hub stops what the owner of a socket that went left running.
class PortOwners {
public:
    const std::optional<std::string>& jog() const { return jog_; }
    const std::optional<std::string>& laser() const { return laser_; }

    // "jog:start" makes the socket the jog's owner, "jog:stop" and
    // "jogCancel" end it; "lasertest:on"/"laserpointer:on" and their "off"
    // do the same for the laser. Other commands change nothing.
    void note(std::string_view socket_id, std::string_view command) {
        if (command == "jog:start") {
            jog_ = std::string(socket_id);
        } else if (command == "jog:stop" || command == "jogCancel") {
            jog_.reset();
        } else if (command == "lasertest:on" || command == "laserpointer:on") {
            laser_ = std::string(socket_id);
        } else if (command == "lasertest:off" || command == "laserpointer:off") {
            laser_.reset();
        }
    }
    // The socket owns nothing any more; what it owned.
    ReleasedOwners release(std::string_view socket_id) {
        ReleasedOwners released;
        if (jog_ == socket_id) {
            jog_.reset();
            released.jog = true;
        }
        if (laser_ == socket_id) {
            laser_.reset();
            released.laser = true;
        }
        return released;
    }

private:
    std::optional<std::string> jog_;
    std::optional<std::string> laser_;
};

// The requests sent to the controller whose answers come later, under the
// request ids they carry. Ids are never reused (the first is 1); a program
// load in flight takes its id from here too, so that one count numbers
// everything the controller answers by id.
class PendingAnswers {
public:
    // The id of the next request.
    std::uint64_t next_id() { return ++last_id_; }
    // The last id given out (0 before the first).
    std::uint64_t last_id() const { return last_id_; }

    // The answer now waits under the id, in place of any that waited there.
    void wait(std::uint64_t id, PendingAck pending) { waiting_.insert_or_assign(id, std::move(pending)); }
    // The answer waiting under the id, taken out; none when none waits.
    std::optional<PendingAck> take(std::uint64_t id) {
        auto entry = waiting_.extract(id);
        if (entry.empty()) return std::nullopt;
        return std::move(entry.mapped());
    }
    // The answer waiting under the id, left in place; none when none waits.
    PendingAck* find(std::uint64_t id) {
        auto found = waiting_.find(id);
        return found == waiting_.end() ? nullptr : &found->second;
    }
    const PendingAck* find(std::uint64_t id) const {
        auto found = waiting_.find(id);
        return found == waiting_.end() ? nullptr : &found->second;
    }
    // Every waiting answer, lowest id first, taken out.
    std::vector<std::pair<std::uint64_t, PendingAck>> take_all() {
        std::vector<std::pair<std::uint64_t, PendingAck>> all;
        all.reserve(waiting_.size());
        for (auto& [id, pending] : std::exchange(waiting_, {})) all.emplace_back(id, std::move(pending));
        return all;
    }

    bool empty() const { return waiting_.empty(); }
    std::size_t size() const { return waiting_.size(); }

private:
    std::map<std::uint64_t, PendingAck> waiting_;
    std::uint64_t last_id_ = 0;
};

}  // namespace tessaline::hub
