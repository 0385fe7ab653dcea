// The six GATT services and their characteristics.
#include "ble_service_config.h"

namespace {

// 128-bit UUIDs in the order of their text form.
#define UUID128(...) {.Char_UUID_128 = {__VA_ARGS__}}
// NUS(b3) varies only the fourth octet. NUS(0x01) is 6E400001-B5A3-F393-E0A9-E50E24DCCA9E, the
// service UUID, and 0x02 to 0x04 give its characteristics.
#define NUS(b3) UUID128(0x6E, 0x40, 0x00, b3, 0xB5, 0xA3, 0xF3, 0x93, 0xE0, 0xA9, 0xE5, 0x0E, 0x24, 0xDC, 0xCA, 0x9E)
// BASE16(0xFF, 0xE0) expands to 0000FFE0-0000-1000-8000-00805F9B34FB, a 16-bit value placed in the
// Bluetooth base UUID.
#define BASE16(hi, lo) UUID128(0x00, 0x00, hi, lo, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB)

// The fields in order: intercom index, UUID, UUID size (2 or 16, which chooses the form the
// registry sends), properties, two further fields, and the name. The properties are GATT bits:
// 0x02 read, 0x08 write, 0x10 notify, 0x20 indicate.
const BleCharacteristicDescriptor generic_access_chars[] = {
    {0, {.Char_UUID_16 = 0x2A00}, 2, 0x02, 0, 0, "Device Name"},
    {1, {.Char_UUID_16 = 0x2A01}, 2, 0x02, 0, 0, "Appearance"},
};
// 0x20 (indicate) makes the registry add a configuration descriptor after this value, at handle 9.
const BleCharacteristicDescriptor generic_attribute_chars[] = {
    {0, {.Char_UUID_16 = 0x2A05}, 2, 0x20, 4, 0, "Service Changed"},
};
const BleCharacteristicDescriptor device_info_chars[] = {
    {0, {.Char_UUID_16 = 0x2A25}, 2, 0x02, 0, 0, "Serial Number"},
    {1, {.Char_UUID_16 = 0x2A27}, 2, 0x02, 0, 0, "Hardware Revision"},
    {2, {.Char_UUID_16 = 0x2A26}, 2, 0x02, 0, 0, "Software Revision"},
};
const BleCharacteristicDescriptor battery_chars[] = {
    {0, {.Char_UUID_16 = 0x2A19}, 2, 0x12, 1, 0, "Battery Level"},
    {1, {.Char_UUID_16 = 0x2BED}, 2, 0x12, 3, 0, "Battery Status"},
};
// Only Uart Tx (0x22, read and indicate) gets a configuration descriptor, so the handles are Rx
// 26, Tx 28 with descriptor 29, and Cnt 31.
const BleCharacteristicDescriptor nordic_uart_chars[] = {
    {0, NUS(0x02), 16, 0x08, 237, 0, "Uart Rx"},
    {1, NUS(0x03), 16, 0x22, 237, 0, "Uart Tx"},
    {2, NUS(0x04), 16, 0x0A, 4, 0, "Uart Cnt"},
};
const BleCharacteristicDescriptor hm10_uart_chars[] = {
    {0, BASE16(0xFF, 0xE2), 16, 0x0A, 237, 0, "HM10 Rx"},
    {1, BASE16(0xFF, 0xE1), 16, 0x12, 237, 0, "HM10 Tx"},
};

}  // namespace

// Each entry must sit at the position of its BleServiceIndex, because service_config[s] is
// registered in this order and each handle range follows from the characteristics listed. Battery
// is the one service that initializes locally.
extern "C" const BleServiceDescriptor service_config[BleServiceIndexCount] = {
    {{.Char_UUID_16 = 0x1800}, 2, BleServiceIndexGenericAccess, 2, BleServiceInitMethodRemote, generic_access_chars,
     "Generic Access", nullptr, nullptr},
    {{.Char_UUID_16 = 0x1801}, 2, BleServiceIndexGenericAttribute, 1, BleServiceInitMethodRemote,
     generic_attribute_chars, "Generic Attribute", nullptr, nullptr},
    {{.Char_UUID_16 = 0x180A}, 2, BleServiceIndexDeviceInfo, 3, BleServiceInitMethodRemote, device_info_chars,
     "Device Information", nullptr, nullptr},
    {{.Char_UUID_16 = 0x180F}, 2, BleServiceIndexBattery, 2, BleServiceInitMethodLocal, battery_chars,
     "Battery Service", nullptr, nullptr},
    {NUS(0x01), 16, BleServiceIndexNordicUart, 3, BleServiceInitMethodRemote, nordic_uart_chars, "Nordic UART",
     nullptr, nullptr},
    {BASE16(0xFF, 0xE0), 16, BleServiceIndexHm10Uart, 2, BleServiceInitMethodRemote, hm10_uart_chars, "HM10 UART",
     nullptr, nullptr},
};
