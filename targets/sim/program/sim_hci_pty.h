// varo-sim --ble-hci pty:PATH: a pseudo-terminal whose far end speaks H4 to the virtual HCI
// controller (targets/sim/hci), linked at PATH so that a host stack opens it as a serial
// port. A reader thread hands the host's bytes to the simulation (sim_post_external); a
// writer thread sends the controller's, so a slow host never stops simulated time. When the
// host closes its end the controller drops scanning and the link; the next host starts
// afresh. The link is refused over an existing file that is not a symbolic link, and
// removed at exit if it still points to this terminal.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class SimHciController;

class SimHciPty {
   public:
    explicit SimHciPty(std::string link_path);
    ~SimHciPty();
    SimHciPty(const SimHciPty&) = delete;
    SimHciPty& operator=(const SimHciPty&) = delete;

    // Opens the terminal and makes the link; false with *error when it cannot (nothing is
    // left behind then).
    bool open_link(std::string* error);
    // Creates the controller (its BD_ADDR from the seed) and starts the threads. Call once
    // the simulation is booted.
    void start(uint64_t seed);
    // Ends the threads and removes the link.
    void stop();

   private:
    void read_loop();
    void write_loop();
    void to_host(const uint8_t* data, size_t length);

    std::string link_path_;
    std::string pty_path_;
    int master_ = -1;
    int stop_pipe_[2] = {-1, -1};
    bool linked_ = false;
    std::unique_ptr<SimHciController> controller_;
    std::thread reader_, writer_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<uint8_t> out_;  // bytes for the host, not yet written
    bool stopping_ = false;
};
