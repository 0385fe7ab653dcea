// Typed accessors of the attribute store.
#include <matter_zap/attributes.h>

namespace chip {
namespace app {
namespace Clusters {
namespace OnOff {
namespace Attributes {
namespace StartUpOnOff {

// Stores the enum as its single byte; any range check belongs to the data model's write.
Protocols::InteractionModel::Status Set(EndpointId endpoint, StartUpOnOffEnum value) {
    const uint8_t v = static_cast<uint8_t>(value);
    return DataModel::WriteAttribute(ConcreteAttributePath(endpoint, chip::app::Clusters::OnOff::Id, Id), &v, 1);
}

// Writes the null sentinel byte, which Get maps back to isNull.
Protocols::InteractionModel::Status SetNull(EndpointId endpoint) {
    const uint8_t v = kNullUint8;
    return DataModel::WriteAttribute(ConcreteAttributePath(endpoint, chip::app::Clusters::OnOff::Id, Id), &v, 1);
}

// On a failed read, isNull and value are left untouched. On success value is always assigned, even
// when null, so it holds the cast of the sentinel; read isNull first.
Protocols::InteractionModel::Status Get(EndpointId endpoint, bool& isNull, StartUpOnOffEnum& value) {
    uint8_t v = 0;
    const Protocols::InteractionModel::Status st =
        DataModel::ReadAttribute(ConcreteAttributePath(endpoint, chip::app::Clusters::OnOff::Id, Id), &v, 1);
    if (st != Protocols::InteractionModel::Status::Success) return st;
    isNull = v == kNullUint8;
    value = static_cast<StartUpOnOffEnum>(v);
    return st;
}

}  // namespace StartUpOnOff
}  // namespace Attributes
}  // namespace OnOff
}  // namespace Clusters
}  // namespace app
}  // namespace chip
