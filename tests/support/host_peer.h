// The host, in process: a HostLink on the far end of the simulated wire, polled every
// millisecond of virtual time, with the far end's faults (RTS held, toggled, not reading,
// raw bytes). Lives on the simulated timeline: create it before boot, use it between runs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <link/host_link.h>
#include <board/sim_board.h>

class HostPeer : public SimWireFarEnd, public HostLinkTransport {
   public:
    struct Frame {
        uint64_t at_ns;  // virtual time of its last byte
        uint8_t channel_id;
        std::vector<uint8_t> data;
    };

    // The revision the firmware under test was built from.
    static std::string firmware_revision();

    explicit HostPeer(std::string revision = firmware_revision());
    ~HostPeer() override;
    HostPeer(const HostPeer&) = delete;
    HostPeer& operator=(const HostPeer&) = delete;

    // Attaches to the wire, starts the link now and polls it every millisecond from then on.
    void start();
    HostLink& link() { return link_; }

    // Every frame the link accepted, meta frames included, in arrival order.
    const std::vector<Frame>& frames() const { return frames_; }
    std::vector<uint64_t> heartbeat_times_ms() const;
    // Payload sizes of the frames received on one channel.
    std::vector<size_t> frame_sizes(uint8_t channel_id) const;

    // Faults of the far end. The RTS level seen by the coprocessor is held at `asserted`
    // (de-asserted: this side stops reading) until released back to the link's own level.
    void hold_rts(bool asserted);
    void release_rts();
    // One RTS level per millisecond, the first at once and each next one half a millisecond
    // before the next whole millisecond (so a sample on the tick sees it), then `after`.
    void script_rts(const std::vector<bool>& levels, bool after);
    // Bytes straight onto the wire, past the link (hand-made frames).
    void send_raw(const std::vector<uint8_t>& bytes);

    // SimWireFarEnd
    void on_byte(uint8_t byte) override;
    void on_bytes(const uint8_t* data, size_t size) override;
    size_t quiet_bytes() override;
    void on_rts(bool asserted) override;
    // HostLinkTransport
    void write(const uint8_t* data, size_t size) override;
    void set_rts(bool asserted) override;

   private:
    struct ScriptStep {
        HostPeer* peer;
        bool level;
    };
    static void poll_event(void* context);
    static void script_event(void* context);
    void apply_rts();

    HostLink link_;
    bool link_rts_ = false;
    bool held_ = false;
    bool held_level_ = false;
    uint64_t poll_event_ = 0;
    std::vector<uint64_t> script_events_;
    std::vector<ScriptStep*> script_steps_;
    std::vector<Frame> frames_;
};

// A frame as the host would put it on the wire.
std::vector<uint8_t> host_frame_bytes(uint8_t channel_id, const std::vector<uint8_t>& payload);
