// The Identify cluster server.
#include <matter/clusters/identify.h>

#include <matter/im/data_model.h>
#include <matter/im/interaction_model_engine.h>

using namespace chip;
using namespace chip::app;
using namespace chip::app::Clusters::Identify;

namespace {

// Head of the list of application Identify objects, linked through mNext with the newest first.
Identify* g_identifies = nullptr;

// Linear search that returns the first match. If two objects share an endpoint, the most recently
// constructed one wins.
Identify* Find(EndpointId endpoint) {
    for (Identify* i = g_identifies; i != nullptr; i = i->mNext)
        if (i->mEndpoint == endpoint) return i;
    return nullptr;
}

void WriteIdentifyType(const Identify* identify) {
    const uint8_t type = static_cast<uint8_t>(identify->mIdentifyType);
    (void)DataModel::WriteAttribute(ConcreteAttributePath(identify->mEndpoint, Id, Attributes::IdentifyType::Id), &type,
                                    1);
}

// How long an effect shows when no effect callback plays it.
uint64_t EffectLengthMs(EffectIdentifierEnum effect) {
    // Durations are in milliseconds. Zero marks the effects with no length, including FinishEffect
    // and StopEffect, and InvokeCommand uses that zero to reject unknown effect IDs.
    switch (effect) {
        case EffectIdentifierEnum::kBlink: return 1000;
        case EffectIdentifierEnum::kBreathe: return 15000;
        case EffectIdentifierEnum::kOkay: return 2000;
        case EffectIdentifierEnum::kChannelChange: return 8000;
        default: return 0;
    }
}

}  // namespace

Identify::Identify(EndpointId endpoint, onIdentifyStartCb onIdentifyStart, onIdentifyStopCb onIdentifyStop,
                   IdentifyTypeEnum identifyType, onEffectIdentifierCb onEffectIdentifier,
                   EffectIdentifierEnum effectIdentifier, EffectVariantEnum effectVariant)
    : mEndpoint(endpoint), mOnIdentifyStart(onIdentifyStart), mOnIdentifyStop(onIdentifyStop),
      mIdentifyType(identifyType), mOnEffectIdentifier(onEffectIdentifier), mCurrentEffectIdentifier(effectIdentifier),
      mEffectVariant(effectVariant) {
    // Pushes itself onto the head of the list. IdentifyType is written only if the composition
    // already exists; otherwise InitEndpoint writes it later.
    mNext = g_identifies;
    g_identifies = this;
    if (DataModel::GetComposition() != nullptr) WriteIdentifyType(this);
}

Identify::~Identify() {
    // Walks pointer-to-pointer links so that unlinking the head and unlinking an inner node are
    // the same step. An object not in the list changes nothing.
    for (Identify** p = &g_identifies; *p != nullptr; p = &(*p)->mNext)
        if (*p == this) {
            *p = mNext;
            break;
        }
}

namespace chip {

IdentifyServer& IdentifyServer::Instance() {
    static IdentifyServer instance;
    return instance;
}

uint16_t IdentifyServer::ReadIdentifyTime(EndpointId endpoint) {
    uint8_t v[2] = {};
    // Any read failure counts as 0 seconds, which means not counting down.
    if (DataModel::ReadAttribute(ConcreteAttributePath(endpoint, Id, Attributes::IdentifyTime::Id), v, 2) !=
        Status::Success)
        return 0;
    // Little-endian: bytes {0x2C, 0x01} give 300 seconds.
    return static_cast<uint16_t>(v[0] | v[1] << 8);
}

Status IdentifyServer::WriteIdentifyTime(EndpointId endpoint, uint16_t seconds) {
    const uint8_t v[2] = {static_cast<uint8_t>(seconds), static_cast<uint8_t>(seconds >> 8)};
    return DataModel::WriteAttribute(ConcreteAttributePath(endpoint, Id, Attributes::IdentifyTime::Id), v, 2);
}

bool IdentifyServer::IsIdentifying(EndpointId endpoint) {
    const Identify* identify = Find(endpoint);
    // Identifying means a countdown is running or the object is active, which covers a running
    // effect.
    return ReadIdentifyTime(endpoint) > 0 || (identify != nullptr && identify->mActive);
}

void IdentifyServer::Start(Identify* identify) {
    // mActive makes Start and Stop idempotent, so the application's callbacks run once per
    // start/stop pair. A null object, for an endpoint without hooks, is ignored.
    if (identify == nullptr || identify->mActive) return;
    identify->mActive = true;
    if (identify->mOnIdentifyStart != nullptr) identify->mOnIdentifyStart(identify);
}

void IdentifyServer::Stop(Identify* identify) {
    if (identify == nullptr || !identify->mActive) return;
    identify->mActive = false;
    if (identify->mOnIdentifyStop != nullptr) identify->mOnIdentifyStop(identify);
}

void IdentifyServer::InitEndpoint(EndpointId endpoint) {
    Identify* identify = Find(endpoint);
    if (identify != nullptr) WriteIdentifyType(identify);
}

void IdentifyServer::OnIdentifyTimeChanged(EndpointId endpoint) {
    Identify* identify = Find(endpoint);
    // A nonzero time cancels an effect on this endpoint so the countdown takes over. It also arms
    // the one-second tick if no tick is pending.
    if (ReadIdentifyTime(endpoint) > 0) {
        if (m_effect.endpoint == endpoint) m_effect = Effect();
        Start(identify);
        if (m_nextTickMs == UINT64_MAX) m_nextTickMs = InteractionModelEngine::GetInstance()->Now() + 1000;
    } else if (m_effect.endpoint != endpoint) {
        Stop(identify);
    }
}

uint64_t IdentifyServer::NextTimerDeadline() const {
    // The sooner of the tick and the effect end. UINT64_MAX for both means no timer is needed.
    return m_nextTickMs < m_effect.endMs ? m_nextTickMs : m_effect.endMs;
}

void IdentifyServer::HandleTimers(uint64_t nowMs) {
    if (m_effect.endpoint != kInvalidEndpointId && nowMs >= m_effect.endMs) {
        const EndpointId ep = m_effect.endpoint;
        m_effect = Effect();
        // An expired effect stops the indication only if no countdown is keeping it on.
        if (ReadIdentifyTime(ep) == 0) Stop(Find(ep));
    }
    if (nowMs < m_nextTickMs) return;
    bool counting = false;
    const NodeComposition* c = DataModel::GetComposition();
    // Decrements every endpoint in the composition that has this cluster and a nonzero time. A
    // time of 1 is written as 0 and no longer counts as counting.
    for (uint16_t e = 0; c != nullptr && e < c->endpointCount; ++e) {
        const EndpointId ep = c->endpoints[e].id;
        if (DataModel::FindCluster(ep, Id) == nullptr) continue;
        const uint16_t t = ReadIdentifyTime(ep);
        if (t == 0) continue;
        (void)WriteIdentifyTime(ep, static_cast<uint16_t>(t - 1));  // at 0 the changed callback stops it
        counting = counting || t > 1;
    }
    // The next tick advances from the previous deadline to keep a steady cadence. If handling ran
    // late it resyncs: with a deadline of 5000 and now at 7200, 6000 is not ahead, so the tick
    // becomes 8200. When nothing counts, the tick is disarmed.
    m_nextTickMs = counting ? m_nextTickMs + 1000 : UINT64_MAX;
    if (counting && m_nextTickMs <= nowMs) m_nextTickMs = nowMs + 1000;
}

void IdentifyServer::InvokeCommand(CommandHandler& handler, TLV::TLVReader& fields) {
    const EndpointId ep = handler.GetPath().mEndpointId;
    TLV::TLVType outer;
    // Both commands use tags 0 and 1. They are decoded wide so that out-of-range values can be
    // rejected explicitly instead of being truncated.
    uint64_t a = 0, b = 0;
    bool haveA = false, haveB = false;
    CHIP_ERROR err = fields.EnterContainer(outer);
    while (err.IsSuccess() && (err = fields.Next()).IsSuccess()) {
        // Not an else: each tag is checked independently and a repeated tag overwrites.
        if (fields.GetTag() == TLV::ContextTag(0)) haveA = fields.Get(a).IsSuccess();
        if (fields.GetTag() == TLV::ContextTag(1)) haveB = fields.Get(b).IsSuccess();
    }
    if (err != CHIP_ERROR_END_OF_TLV) {
        handler.AddStatus(Status::InvalidCommand);
        return;
    }
    switch (handler.GetPath().mCommandId) {
        case Commands::Identify::Id:
            if (!haveA) return handler.AddStatus(Status::InvalidCommand);
            if (a > 0xFFFF) return handler.AddStatus(Status::ConstraintError);
            // The reply is the status of the attribute write. Starting the indication follows from
            // the IdentifyTime change reaching OnIdentifyTimeChanged.
            handler.AddStatus(WriteIdentifyTime(ep, static_cast<uint16_t>(a)));
            return;
        case Commands::TriggerEffect::Id: {
            if (!haveA || !haveB) return handler.AddStatus(Status::InvalidCommand);
            if (a > 0xFF || b > 0xFF) return handler.AddStatus(Status::ConstraintError);
            const auto effect = static_cast<EffectIdentifierEnum>(a);
            if (EffectLengthMs(effect) == 0 && effect != EffectIdentifierEnum::kFinishEffect &&
                effect != EffectIdentifierEnum::kStopEffect)
                return handler.AddStatus(Status::ConstraintError);
            Identify* identify = Find(ep);
            // With an effect callback, the application handles every effect, including stop and
            // finish, and the server's effect timing is not used.
            if (identify != nullptr && identify->mOnEffectIdentifier != nullptr) {
                identify->mCurrentEffectIdentifier = effect;
                identify->mEffectVariant = static_cast<EffectVariantEnum>(b);
                identify->mOnEffectIdentifier(identify);
                return handler.AddStatus(Status::Success);
            }
            // No effect callback: the identify indication stands in for the effect.
            if (effect == EffectIdentifierEnum::kStopEffect || effect == EffectIdentifierEnum::kFinishEffect) {
                // Stop or Finish affects only an effect running on this endpoint. A countdown
                // keeps the indication on even after the effect is cleared.
                if (m_effect.endpoint == ep) {
                    m_effect = Effect();
                    if (ReadIdentifyTime(ep) == 0) Stop(identify);
                }
                return handler.AddStatus(Status::Success);
            }
            if (identify != nullptr) {
                identify->mCurrentEffectIdentifier = effect;
                identify->mEffectVariant = static_cast<EffectVariantEnum>(b);
            }
            // Only one timed effect exists at a time. An effect on another endpoint is replaced,
            // and that endpoint stops unless its own countdown is running.
            if (m_effect.endpoint != kInvalidEndpointId && m_effect.endpoint != ep &&
                ReadIdentifyTime(m_effect.endpoint) == 0)
                Stop(Find(m_effect.endpoint));
            m_effect.endpoint = ep;
            // For example, Breathe triggered at 10000 ms ends at 25000 ms.
            m_effect.endMs = InteractionModelEngine::GetInstance()->Now() + EffectLengthMs(effect);
            // Start does nothing if a countdown already made the object active.
            Start(identify);
            return handler.AddStatus(Status::Success);
        }
        default: handler.AddStatus(Status::UnsupportedCommand); return;
    }
}

}  // namespace chip

void emberAfIdentifyClusterServerInitCallback(EndpointId endpoint) {
    InteractionModelEngine::GetInstance()->RegisterClusterServer(&IdentifyServer::Instance());
    // Writes IdentifyType for any Identify object constructed before the composition existed.
    IdentifyServer::Instance().InitEndpoint(endpoint);
}

void MatterIdentifyClusterServerAttributeChangedCallback(const ConcreteAttributePath& path) {
    // Only IdentifyTime changes matter here. Writes from the Identify command, controllers and the
    // countdown all reach OnIdentifyTimeChanged through this callback.
    if (path.mClusterId == Id && path.mAttributeId == Attributes::IdentifyTime::Id)
        IdentifyServer::Instance().OnIdentifyTimeChanged(path.mEndpointId);
}
