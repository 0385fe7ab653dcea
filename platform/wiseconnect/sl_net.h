// Network interface operations of the SDK: start the NWP as a station, store the profile and
// the passphrase, bring the station up and down. sl_net_init/up/down dispatch to the
// sl_net_wifi_client_* operations, which the system provides (wifi_net).
#pragma once

#include "sl_wifi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef sl_status_t (*sl_net_event_handler_t)(uint32_t event, sl_status_t status, void* data,
                                              uint32_t data_length);

sl_status_t sl_net_init(sl_net_interface_t interface, const void* configuration, void* context,
                        sl_net_event_handler_t event_handler);
sl_status_t sl_net_set_profile(sl_net_interface_t interface, sl_net_profile_id_t profile_id,
                               const sl_net_profile_t* profile);
sl_status_t sl_net_get_profile(sl_net_interface_t interface, sl_net_profile_id_t profile_id,
                               sl_net_profile_t* profile);
// Stores a secret of up to 63 bytes.
sl_status_t sl_net_set_credential(sl_net_credential_id_t id, sl_net_credential_type_t type,
                                  const void* credential, uint32_t credential_length);
sl_status_t sl_net_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id);
sl_status_t sl_net_down(sl_net_interface_t interface);

// Provided by the system.
sl_status_t sl_net_wifi_client_init(sl_net_interface_t interface, const void* configuration,
                                    void* context, sl_net_event_handler_t event_handler);
sl_status_t sl_net_wifi_client_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id);
sl_status_t sl_net_wifi_client_down(sl_net_interface_t interface);
sl_status_t sl_net_wifi_ap_init(sl_net_interface_t interface, const void* configuration,
                                void* context, sl_net_event_handler_t event_handler);
sl_status_t sl_net_wifi_ap_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id);
sl_status_t sl_net_wifi_ap_down(sl_net_interface_t interface);

#ifdef __cplusplus
}
#endif
