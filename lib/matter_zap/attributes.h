// Typed accessors of the attribute store for the application (what a data-model generator
// emits per attribute). Matter thread, under the stack lock.
#pragma once

#include <matter/clusters/on_off.h>
#include <matter/im/data_model.h>

namespace chip {
namespace app {
namespace Clusters {
namespace OnOff {
namespace Attributes {
namespace StartUpOnOff {

// The start-up behaviour (Off, On, Toggle); values outside those fail with ConstraintError.
Protocols::InteractionModel::Status Set(EndpointId endpoint, StartUpOnOffEnum value);
// Null: the device starts as it was.
Protocols::InteractionModel::Status SetNull(EndpointId endpoint);
// value is null (true) or holds the value.
Protocols::InteractionModel::Status Get(EndpointId endpoint, bool& isNull, StartUpOnOffEnum& value);

}  // namespace StartUpOnOff
}  // namespace Attributes
}  // namespace OnOff
}  // namespace Clusters
}  // namespace app
}  // namespace chip
