// What the simulator's link endpoint does as the host beside and between its clients. A real
// host MCU opens every channel, so once the handshake is done the endpoint announces all of
// them; a client takes the channels it announces itself, and only gets the coprocessor's
// frames on those (and the meta frames); the rest the endpoint reads and drops. A shell that a
// client spawned and left without a Disconnect gets one from the endpoint, and what that shell
// still sends is dropped, so that the next client starts a fresh one.
// Not thread-safe: the endpoint calls it under its lock.
#pragma once

#include <services/intercom/intercom_frame.h>
#include <stdint.h>

#include <deque>
#include <vector>

class SimLinkStandInHost {
   public:
    // The frames the host sends once the handshake is done: ChannelReady for every channel.
    std::vector<IntercomFrame> announcements() const;

    // A client connected; from now on it is the current one.
    void client_joined();
    // A whole frame from the current client: returns whether it goes on to the coprocessor (its
    // own ChannelReady frames do not: the endpoint announced every channel already).
    bool from_client(const IntercomFrame& frame);
    // A whole frame from the coprocessor: returns whether the current client, if connected,
    // gets it.
    bool from_coprocessor(const IntercomFrame& frame, bool client_connected);
    // The current client left: the frames the endpoint sends in its place.
    std::vector<IntercomFrame> client_left();
    // Frames for the current client that the endpoint answers in the coprocessor's place: the
    // last Wi-Fi link report once it takes the WifiControl channel, so that it learns the
    // station's state at once.
    std::vector<IntercomFrame> take_replies();

    // Channels the current client has taken.
    bool taken(uint8_t channel_id) const { return channel_id < kChannels && taken_[channel_id]; }

   private:
    static constexpr uint8_t kChannels = IntercomChannelIdMax;  // 0 to 10
    // A shell on the Cli channel as the coprocessor will see it, in the order of the Spawns.
    struct Shell {
        uint32_t client;       // the client that spawned it
        bool disconnect_sent;  // by that client or by the endpoint
    };

    uint32_t client_ = 0;  // generation of the current (or last) client; 0 before any
    bool taken_[kChannels] = {};
    // Front: the shell the coprocessor runs or will run next; every one but the last has had
    // its Disconnect, whose answer (the coprocessor's Disconnect) ends it here.
    std::deque<Shell> shells_;
    // The coprocessor's last link report on WifiControl; none sent yet means disconnected.
    IntercomFrame wifi_report_{};
    bool wifi_reported_ = false;
    std::vector<IntercomFrame> replies_;
};
