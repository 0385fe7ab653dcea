// What a link endpoint (varo-sim's link socket, varo-link serve) does as the host beside and
// among its clients, free of I/O. A real host MCU opens every channel, so once the handshake
// is done the endpoint announces all of them. Several clients share the link: each owns the channels it announces (a claim on a
// channel another client owns is refused, naming that client), gets the coprocessor's frames
// on its channels and every meta frame; the endpoint drops the rest. A client that leaves
// releases its channels; a shell it spawned and left without a Disconnect gets one from the
// endpoint, and what that shell still sends is dropped, so that the next client starts a
// fresh one. A frame from a client that fails its check or breaks the frame rules never
// reaches the coprocessor. A monitor client owns no channel. Not thread-safe: the endpoint
// calls it under its lock.
#pragma once

#include <services/intercom/intercom_frame.h>
#include <stdint.h>

#include <deque>
#include <string>
#include <vector>

class LinkRouter {
   public:
    // The frames the host sends once the handshake is done: ChannelReady for every channel.
    std::vector<IntercomFrame> announcements() const;

    // A client connected; ids are never reused. `name` says who it is in refusals.
    void client_joined(uint32_t client, std::string name);
    // The client asked to be a monitor: it gets copies of every frame from the endpoint, none
    // through for_client(), and sends none.
    void set_monitor(uint32_t client);
    bool is_monitor(uint32_t client) const;

    // What becomes of a whole frame from a client.
    struct FromClient {
        bool to_coprocessor = false;
        // A refusal for the client (empty: none): the channel is another client's, or the
        // frame was bad and dropped.
        std::string refusal;
        // The frame failed its check (or broke the frame rules): dropped.
        bool bad = false;
        // Frames for the client that the endpoint answers in the coprocessor's place: the last
        // Wi-Fi link report once it takes WifiControl, so that it learns the station's state;
        // the last switch state and fabric count once it takes Matter (sent only on change).
        std::vector<IntercomFrame> replies;
    };
    FromClient from_client(uint32_t client, const IntercomFrame& frame);
    // Whether a client gets a whole frame from the coprocessor: meta frames go to every
    // client, a channel's frames to its owner.
    bool for_client(uint32_t client, const IntercomFrame& frame) const;
    // Once per whole frame from the coprocessor, after for_client() was asked for every client.
    void from_coprocessor(const IntercomFrame& frame);
    // What a client that joins a synced link gets first: ChannelReady for each channel the
    // coprocessor announced (in `announced`) that no other client owns, then the last set of
    // SlInfo frames, which the coprocessor sends only once.
    std::vector<IntercomFrame> join_frames(uint32_t client, const std::vector<uint8_t>& announced) const;
    const std::vector<IntercomFrame>& sl_info_frames() const { return sl_info_frames_; }
    // The client left: its channels are free again; returns the frames the endpoint sends in
    // its place.
    std::vector<IntercomFrame> client_left(uint32_t client);

    // The client that owns a channel (0: none).
    uint32_t owner(uint8_t channel_id) const { return channel_id < kChannels ? owner_[channel_id] : 0; }

   private:
    static constexpr uint8_t kChannels = IntercomChannelIdMax;  // 0 to 10
    // A shell on the Cli channel as the coprocessor will see it, in the order of the Spawns.
    struct Shell {
        uint32_t client;       // the client that spawned it
        bool disconnect_sent;  // by that client or by the endpoint
    };
    struct Client {
        uint32_t id;
        std::string name;
        bool monitor;
    };

    bool claim(uint32_t client, uint8_t channel_id, FromClient* result);
    std::string name_of(uint32_t client) const;

    std::vector<Client> clients_;
    uint32_t owner_[kChannels] = {};
    // Front: the shell the coprocessor runs or will run next; every one but the last has had
    // its Disconnect, whose answer (the coprocessor's Disconnect) ends it here.
    std::deque<Shell> shells_;
    // The coprocessor's last link report on WifiControl; none sent yet means disconnected.
    IntercomFrame wifi_report_{};
    bool wifi_reported_ = false;
    // The coprocessor's last Matter switch state and fabric count reports (unset: none yet).
    std::vector<IntercomFrame> matter_reports_;
    std::vector<IntercomFrame> sl_info_frames_;
    bool sl_info_complete_ = false;
};

// A ChannelReady meta frame for the channel.
IntercomFrame link_channel_ready_frame(uint8_t channel_id);
