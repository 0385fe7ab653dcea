/*
 * Keeps the process-wide attestation credentials provider as a bare, unowned pointer: Set replaces
 * it, and Get returns it, or null before any Set.
 */
#include <matter/credentials/device_attestation_credentials_provider.h>

namespace chip {
namespace Credentials {

namespace {
DeviceAttestationCredentialsProvider* g_provider = nullptr;
}

void SetDeviceAttestationCredentialsProvider(DeviceAttestationCredentialsProvider* provider) { g_provider = provider; }
DeviceAttestationCredentialsProvider* GetDeviceAttestationCredentialsProvider() { return g_provider; }

}  // namespace Credentials
}  // namespace chip
