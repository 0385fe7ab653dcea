// The access point's wired side on a Linux TAP device (varo-sim --wifi-tap NAME, realtime):
// frames the AP forwards go to the device, frames the host machine sends on it go into the
// AP. Needs /dev/net/tun and the right to create or attach to the device.
#pragma once

#include <string>

#include "sim_nwp_wifi.h"

class SimWifiTap : public SimWifiDistribution {
   public:
    explicit SimWifiTap(std::string name);
    ~SimWifiTap() override;
    SimWifiTap(const SimWifiTap&) = delete;
    SimWifiTap& operator=(const SimWifiTap&) = delete;

    // Opens the device and starts its reader thread; false with *error when it cannot.
    bool start(std::string* error);
    void on_frame(const uint8_t* data, size_t size) override;

   private:
    void read_loop();

    std::string name_;
    int fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    void* thread_ = nullptr;
};
