// The On/Off cluster server (Lighting feature).
#include <matter/clusters/on_off.h>

#include <matter/im/interaction_model_engine.h>

namespace chip {

using namespace app;
using namespace app::Clusters::OnOff;

namespace {
// Bit 0 of OnWithTimedOff's control field. When it is set and the endpoint is off, the command
// succeeds but changes nothing.
constexpr uint8_t kAcceptOnlyWhenOn = 0x01;
}  // namespace

// One server instance serves all endpoints; each method takes the endpoint it works on, and only
// the timed on/off keeps per-endpoint state in members.
OnOffServer& OnOffServer::Instance() {
    static OnOffServer instance;
    return instance;
}

// Reads one byte from the attribute store. A failed read returns false, so a missing attribute
// cannot be told apart from a false one.
bool OnOffServer::ReadBool(EndpointId endpoint, AttributeId attribute) {
    uint8_t v = 0;
    if (DataModel::ReadAttribute(ConcreteAttributePath(endpoint, Id, attribute), &v, 1) != Status::Success) return false;
    return v != 0;
}

void OnOffServer::WriteBool(EndpointId endpoint, AttributeId attribute, bool value) {
    const uint8_t v = value ? 1 : 0;
    (void)DataModel::WriteAttribute(ConcreteAttributePath(endpoint, Id, attribute), &v, 1);
}

// Little-endian: bytes {0x2C, 0x01} give 0x012C, that is 300. A failed read gives 0.
uint16_t OnOffServer::ReadUint16(EndpointId endpoint, AttributeId attribute) {
    uint8_t v[2] = {};
    if (DataModel::ReadAttribute(ConcreteAttributePath(endpoint, Id, attribute), v, 2) != Status::Success) return 0;
    return static_cast<uint16_t>(v[0] | v[1] << 8);
}

// Writes the low byte first, matching ReadUint16. A write error is dropped.
void OnOffServer::WriteUint16(EndpointId endpoint, AttributeId attribute, uint16_t value) {
    const uint8_t v[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    (void)DataModel::WriteAttribute(ConcreteAttributePath(endpoint, Id, attribute), v, 2);
}

// The out value is only set on a successful read, and a null pointer is allowed, so a caller can
// just check that the attribute is readable.
Status OnOffServer::getOnOffValue(EndpointId endpoint, bool* currentOnOffValue) {
    uint8_t v = 0;
    const Status st = DataModel::ReadAttribute(ConcreteAttributePath(endpoint, Id, Attributes::OnOff::Id), &v, 1);
    if (st == Status::Success && currentOnOffValue != nullptr) *currentOnOffValue = v != 0;
    return st;
}

// Reads the current state, maps the command to the next state, then applies the Lighting side
// effects. Those side effects run even when the state does not change. For example, Off on an
// endpoint that is already off still zeroes OnTime, and Toggle from on gives next false, which
// zeroes OnTime too. Any other command id returns UnsupportedCommand before anything is written.
Status OnOffServer::setOnOffValue(EndpointId endpoint, CommandId command, bool initiatedByLevelChange) {
    (void)initiatedByLevelChange;
    bool current = false;
    const Status st = getOnOffValue(endpoint, &current);
    if (st != Status::Success) return st;
    bool next = current;
    if (command == Commands::On::Id) next = true;
    else if (command == Commands::Off::Id) next = false;
    else if (command == Commands::Toggle::Id) next = !current;
    else return Status::UnsupportedCommand;
    if (next) {
        // Lighting: a plain On clears a pending delayed off.
        if (ReadUint16(endpoint, Attributes::OnTime::Id) == 0) WriteUint16(endpoint, Attributes::OffWaitTime::Id, 0);
        WriteBool(endpoint, Attributes::GlobalSceneControl::Id, true);
    } else {
        WriteUint16(endpoint, Attributes::OnTime::Id, 0);
    }
    // An unchanged state returns Success without writing OnOff, so no change report goes out for
    // it.
    if (next == current) return Status::Success;
    const uint8_t v = next ? 1 : 0;
    return DataModel::WriteAttribute(ConcreteAttributePath(endpoint, Id, Attributes::OnOff::Id), &v, 1);
}

// If StartUpOnOff or OnOff cannot be read, OnOff stays as stored. Any mode value other than the
// three enum values also keeps it. For example, a stored on with mode kToggle writes off.
void OnOffServer::InitEndpoint(EndpointId endpoint) {
    uint8_t mode = 0xFF;
    if (DataModel::ReadAttribute(ConcreteAttributePath(endpoint, Id, Attributes::StartUpOnOff::Id), &mode, 1) !=
        Status::Success)
        return;
    bool current = false;
    if (getOnOffValue(endpoint, &current) != Status::Success) return;
    bool next = current;
    switch (mode) {
        case static_cast<uint8_t>(StartUpOnOffEnum::kOff): next = false; break;
        case static_cast<uint8_t>(StartUpOnOffEnum::kOn): next = true; break;
        case static_cast<uint8_t>(StartUpOnOffEnum::kToggle): next = !current; break;
        default: break;  // null: as it was
    }
    if (next != current) {
        const uint8_t v = next ? 1 : 0;
        (void)DataModel::WriteAttribute(ConcreteAttributePath(endpoint, Id, Attributes::OnOff::Id), &v, 1);
    }
}

// Only context tags 0 to 2 are taken: control, OnTime and OffWaitTime. All three must read
// successfully, and the walk must end with END_OF_TLV; otherwise the result is InvalidCommand.
Status OnOffServer::OnWithTimedOff(EndpointId endpoint, TLV::TLVReader& fields) {
    TLV::TLVType outer;
    uint8_t control = 0;
    uint16_t onTime = 0, offWaitTime = 0;
    bool haveControl = false, haveOn = false, haveOff = false;
    if (!fields.EnterContainer(outer).IsSuccess()) return Status::InvalidCommand;
    CHIP_ERROR err;
    while ((err = fields.Next()).IsSuccess()) {
        if (!TLV::IsContextTag(fields.GetTag())) continue;
        switch (fields.GetTag().number) {
            case 0: haveControl = fields.Get(control).IsSuccess(); break;
            case 1: haveOn = fields.Get(onTime).IsSuccess(); break;
            case 2: haveOff = fields.Get(offWaitTime).IsSuccess(); break;
            default: break;
        }
    }
    if (err != CHIP_ERROR_END_OF_TLV || !haveControl || !haveOn || !haveOff) return Status::InvalidCommand;
    // Values above 0xFFFE are refused before any attribute is touched.
    if (onTime > 0xFFFE || offWaitTime > 0xFFFE) return Status::ConstraintError;
    bool on = false;
    (void)getOnOffValue(endpoint, &on);
    if ((control & kAcceptOnlyWhenOn) != 0 && !on) return Status::Success;
    const uint16_t currentOffWait = ReadUint16(endpoint, Attributes::OffWaitTime::Id);
    // While the endpoint is off with an off wait pending, the off wait can only shrink: with
    // current 50, a request of 30 gives 30 and a request of 80 keeps 50. Otherwise OnTime takes
    // the larger value (current 20, request 100 gives 100), OffWaitTime takes the request, and the
    // endpoint turns on.
    if (currentOffWait > 0 && !on) {
        WriteUint16(endpoint, Attributes::OffWaitTime::Id, currentOffWait < offWaitTime ? currentOffWait : offWaitTime);
    } else {
        const uint16_t currentOn = ReadUint16(endpoint, Attributes::OnTime::Id);
        WriteUint16(endpoint, Attributes::OnTime::Id, currentOn > onTime ? currentOn : onTime);
        WriteUint16(endpoint, Attributes::OffWaitTime::Id, offWaitTime);
        if (!on) {
            const uint8_t v = 1;
            (void)DataModel::WriteAttribute(ConcreteAttributePath(endpoint, Id, Attributes::OnOff::Id), &v, 1);
        }
    }
    // Both branches start the countdown on this endpoint, 100 ms after the engine's Now(). Only
    // one endpoint is tracked, so an earlier countdown on another endpoint is no longer driven.
    m_timedEndpoint = endpoint;
    m_nextTickMs = InteractionModelEngine::GetInstance()->Now() + 100;
    return Status::Success;
}

// UINT64_MAX means no countdown is running; otherwise HandleTimers is due at this time.
uint64_t OnOffServer::NextTimerDeadline() const { return m_nextTickMs; }

// Each call is one tenth of a second. Trace with OnTime 2 and OffWaitTime 2 while on: the first
// tick sets OnTime to 1; the second sets OnTime to 0 and switches off; the third sets OffWaitTime
// to 1; the fourth sets it to 0 and stops. OnTime 0 while on stops at once.
void OnOffServer::HandleTimers(uint64_t nowMs) {
    if (m_timedEndpoint == kInvalidEndpointId) {
        m_nextTickMs = UINT64_MAX;
        return;
    }
    const EndpointId ep = m_timedEndpoint;
    bool on = false;
    (void)getOnOffValue(ep, &on);
    if (on) {
        const uint16_t onTime = ReadUint16(ep, Attributes::OnTime::Id);
        if (onTime > 1) {
            WriteUint16(ep, Attributes::OnTime::Id, static_cast<uint16_t>(onTime - 1));
        } else if (onTime == 1) {
            // On time over: off, then the off wait counts down.
            WriteUint16(ep, Attributes::OnTime::Id, 0);
            const uint8_t v = 0;
            (void)DataModel::WriteAttribute(ConcreteAttributePath(ep, Id, Attributes::OnOff::Id), &v, 1);
        } else {
            m_timedEndpoint = kInvalidEndpointId;  // on for good (OnTime 0)
        }
    } else {
        const uint16_t offWait = ReadUint16(ep, Attributes::OffWaitTime::Id);
        if (offWait > 0) WriteUint16(ep, Attributes::OffWaitTime::Id, static_cast<uint16_t>(offWait - 1));
        if (offWait <= 1) m_timedEndpoint = kInvalidEndpointId;
    }
    // The next tick is counted from nowMs, not from the old deadline, so a late call shifts all
    // later ticks.
    m_nextTickMs = m_timedEndpoint == kInvalidEndpointId ? UINT64_MAX : nowMs + 100;
}

// Dispatches on the command id of the request path. Every branch adds exactly one status to the
// handler.
void OnOffServer::InvokeCommand(CommandHandler& handler, TLV::TLVReader& fields) {
    const EndpointId ep = handler.GetPath().mEndpointId;
    const CommandId command = handler.GetPath().mCommandId;
    switch (command) {
        case Commands::Off::Id:
        case Commands::On::Id:
        case Commands::Toggle::Id: handler.AddStatus(setOnOffValue(ep, command, false)); return;
        // Needs effect (tag 0) and variant (tag 1). An EnterContainer failure also ends in
        // InvalidCommand, since err then is not END_OF_TLV. An effect above 1 is a constraint
        // error.
        case Commands::OffWithEffect::Id: {
            TLV::TLVType outer;
            uint8_t effect = 0xFF, variant = 0;
            bool haveEffect = false, haveVariant = false;
            CHIP_ERROR err = fields.EnterContainer(outer);
            while (err.IsSuccess() && (err = fields.Next()).IsSuccess()) {
                if (fields.GetTag() == TLV::ContextTag(0)) haveEffect = fields.Get(effect).IsSuccess();
                if (fields.GetTag() == TLV::ContextTag(1)) haveVariant = fields.Get(variant).IsSuccess();
            }
            if (err != CHIP_ERROR_END_OF_TLV || !haveEffect || !haveVariant) {
                handler.AddStatus(Status::InvalidCommand);
                return;
            }
            if (effect > 1) {
                handler.AddStatus(Status::ConstraintError);
                return;
            }
            bool on = false;
            (void)getOnOffValue(ep, &on);
            // Turning off through this command clears GlobalSceneControl and OnTime. When the
            // endpoint was on, the status is that of the OnOff write.
            if (on) WriteBool(ep, Attributes::GlobalSceneControl::Id, false);
            WriteUint16(ep, Attributes::OnTime::Id, 0);
            if (on) {
                const uint8_t v = 0;
                handler.AddStatus(DataModel::WriteAttribute(ConcreteAttributePath(ep, Id, Attributes::OnOff::Id), &v, 1));
                return;
            }
            handler.AddStatus(Status::Success);
            return;
        }
        // With GlobalSceneControl true this succeeds without a change. Otherwise it acts as On,
        // which sets GlobalSceneControl back to true.
        case Commands::OnWithRecallGlobalScene::Id:
            // No scenes here: the scene to recall is the plain On state.
            if (ReadBool(ep, Attributes::GlobalSceneControl::Id)) {
                handler.AddStatus(Status::Success);
                return;
            }
            handler.AddStatus(setOnOffValue(ep, Commands::On::Id, false));
            return;
        case Commands::OnWithTimedOff::Id: handler.AddStatus(OnWithTimedOff(ep, fields)); return;
        default: handler.AddStatus(Status::UnsupportedCommand); return;
    }
}

}  // namespace chip

// Registers the shared server with the engine, then applies StartUpOnOff to the given endpoint.
void emberAfOnOffClusterServerInitCallback(chip::EndpointId endpoint) {
    chip::app::InteractionModelEngine::GetInstance()->RegisterClusterServer(&chip::OnOffServer::Instance());
    chip::OnOffServer::Instance().InitEndpoint(endpoint);
}

// The endpoint argument is not used: the shared server is unregistered as a whole.
void MatterOnOffClusterServerShutdownCallback(chip::EndpointId endpoint) {
    (void)endpoint;
    chip::app::InteractionModelEngine::GetInstance()->UnregisterClusterServer(&chip::OnOffServer::Instance());
}
