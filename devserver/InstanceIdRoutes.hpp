#pragma once
// The instance-ID back end on iid.example.test: device check-in ("/checkin", JSON) and token registration
// ("/iid/register", a form with line-oriented answers), over an in-memory store of devices and
// registrations that tests read back. Tests script faults by adding routes of their own, which take
// precedence. The registrations are kept within a bound, so that a long run of them does not make the server
// grow: past it those made longest ago are forgotten, and a fetch for one of them gets a new token.

#include "devserver/Route.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace devserver {

class Server;

inline constexpr const char* kInstanceIdHost = "iid.example.test";
// How many bytes of registrations the service keeps, all together, by default.
inline constexpr std::uint64_t kKeptRegistrationBytes = 64u << 20;
// How many bytes of devices the service keeps, all together, by default: every check-in without known
// credentials makes one.
inline constexpr std::uint64_t kKeptDeviceBytes = 64u << 20;

class InstanceIdService {
public:
    struct Device {
        int64_t id = 0;
        int64_t securityToken = 0;
        std::string digest;
        int64_t lastCheckinMsec = 0;
        int checkins = 0; // check-ins answered with these credentials, the first included
    };
    struct Registration {
        std::string device; // the device ID in decimal
        std::string identity;
        std::string sender;
        std::string scope;
        std::string apnsToken; // empty without one
        std::string token;
    };

    std::vector<Device> devices() const;
    std::optional<Device> device(int64_t id) const;
    std::vector<Registration> registrations() const;
    // The registrations are kept up to `bytes` in all; past it those made longest ago are forgotten.
    void setKeptRegistrationBytes(std::uint64_t bytes);
    // The devices are kept up to `bytes` in all; past it those that checked in longest ago are forgotten, and
    // their credentials are then answered as unknown ones (a check-in with them makes a new device).
    void setKeptDeviceBytes(std::uint64_t bytes);

    Reply checkin(const RecordedRequest& request);
    Reply registerToken(const RecordedRequest& request);

private:
    int64_t newCredential();

    mutable std::mutex mutex_;
    void forgetDevices(const std::vector<int64_t>& ids);

    std::map<int64_t, Device> devices_;
    KeptEntries<int64_t> keptDevices_{kKeptDeviceBytes}; // by device ID
    std::vector<Registration> registrations_;
    KeptEntries<std::string> keptRegistrations_{kKeptRegistrationBytes}; // by token
    std::mt19937_64 random_{std::random_device{}()};
    uint64_t issued_ = 0;
};

std::shared_ptr<InstanceIdService> installInstanceIdRoutes(Server& server);

} // namespace devserver
