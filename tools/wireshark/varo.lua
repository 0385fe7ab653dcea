-- Wireshark dissector for the VARO Bar 917 Intercom link, as captured by `varo-sim --capture`
-- and `varo-link capture` (link type DLT_USER0, 147): the 1024-byte frame (channel, size,
-- check and whether it holds), the meta frames, and each channel's messages as the
-- firmware's message headers lay them out. WifiData carries Ethernet frames, which go to
-- Wireshark's own Ethernet dissector.
--
--   tshark -X lua_script:tools/wireshark/varo.lua -r link.pcapng
--   wireshark -X lua_script:tools/wireshark/varo.lua link.pcapng
-- or copy the file into Wireshark's personal Lua plugins folder.

local varo = Proto("varo", "VARO Intercom link")

-- Bit operations for Lua 5.2 (bit32) and 5.3+ (native operators) alike.
local bxor, band, lshift, rshift
if bit32 then
    bxor, band, lshift, rshift = bit32.bxor, bit32.band, bit32.lshift, bit32.rshift
else
    bxor = load("return function(a, b) return a ~ b end")()
    band = load("return function(a, b) return a & b end")()
    lshift = load("return function(a, n) return a << n end")()
    rshift = load("return function(a, n) return a >> n end")()
end

local FRAME_SIZE = 1024
local DATA_MAX = 1019
local CHECK_OFFSET = 1022

local channel_names = {
    [0] = "Input", [1] = "WifiControl", [2] = "WifiData", [3] = "StatusLights", [4] = "Cli",
    [5] = "Ble", [6] = "CryptoBackup", [7] = "TlsCrypto", [8] = "Matter", [9] = "SlInfo",
    [10] = "Debug", [11] = "Meta",
}
local meta_types = {[0] = "ChannelReady", [1] = "Heartbeat"}
local input_devices = {[0] = "Button", [1] = "Switch", [2] = "Encoder"}
local input_buttons = {[0] = "Ok", [1] = "Back", [2] = "Start"}
local input_actions = {[0] = "Press", [1] = "Release"}
local switch_positions = {[0] = "Varo", [1] = "Status", [2] = "Off", [3] = "Apps", [4] = "Settings"}
local wifi_types = {[0] = "Init", [1] = "Scan", [2] = "Connect", [3] = "Disconnect", [4] = "BackendInfo",
                    [5] = "Forget", [6] = "Deinit"}
local wifi_statuses = {[0] = "Ok", [1] = "Error", [2] = "Timeout", [3] = "AlreadyConnected",
                       [4] = "AlreadyDisconnected", [5] = "ScanNotPossible", [6] = "AccessPointNotFound",
                       [7] = "AuthenticationFailed", [8] = "ConfigurationFailed"}
local wifi_security = {[0] = "Open", [1] = "WPA", [2] = "WPA2", [3] = "WEP", [4] = "WPA/WPA2",
                       [5] = "WPA3", [6] = "WPA3 transition", [7] = "Unsupported"}
local wifi_states = {[0] = "Disconnected", [1] = "Connected", [2] = "Reconnecting"}
local lights_commands = {[0] = "RunPreset", [1] = "SetBrightness"}
local lights_presets = {[0] = "Off", [1] = "StaticColor", [2] = "Fade", [3] = "RainbowGradient",
                        [4] = "Blink", [5] = "Notification"}
local cli_types = {[0] = "Spawn", [1] = "Disconnect", [2] = "Data", [3] = "Invalid"}
local ble_sources = {[0] = "Unknown", [1] = "System", [2] = "Service"}
local ble_frame_types = {[0] = "Unknown", [1] = "Request", [2] = "Response"}
local ble_system_commands = {[0] = "Unknown", [1] = "Init", [2] = "Deinit", [3] = "Enable", [4] = "Disable",
                             [5] = "GetStatus", [6] = "SetStatus", [7] = "ForgetPairing"}
local ble_service_commands = {[0] = "Unknown", [1] = "Init", [2] = "Deinit", [3] = "Run", [4] = "Update"}
local ble_services = {[0] = "Generic Access", [1] = "Generic Attribute", [2] = "Device Information",
                      [3] = "Battery Service", [4] = "Nordic UART", [5] = "HM10 UART"}
local ble_statuses = {[0] = "Reset", [1] = "Initialization", [2] = "Ready", [3] = "Advertising",
                      [4] = "Connectable", [5] = "Connected", [6] = "Error"}
local backup_commands = {[0] = "Read", [1] = "Write", [2] = "NwpInit", [3] = "NwpDeinit",
                         [4] = "UserDataWipe", [5] = "Ack", [6] = "Nack", [0xFFFFFFFF] = "Error"}
local tls_types = {[0] = "GetCertificate", [1] = "SignMessage"}
local tls_statuses = {[0] = "Ok", [1] = "ErrorTimeout", [2] = "ErrorInternal"}
local tls_keys = {[0] = "Intermediate", [1] = "Device"}
local matter_types = {[0] = "Initialization", [1] = "BackendReady", [2] = "SwitchState",
                      [3] = "SwitchStartupMode", [4] = "Reset", [5] = "Commission", [6] = "PairingCodes",
                      [7] = "CommissionStatus", [8] = "FabricCountUpdate"}
local matter_switch = {[0] = "Unknown", [1] = "Off", [2] = "On"}
local matter_startup = {[0] = "Off", [1] = "On", [2] = "Toggle", [3] = "Last"}
local matter_commissioning = {[0] = "NeverStarted", [1] = "Started", [2] = "Complete", [3] = "Failed"}

local f = {
    from_host = ProtoField.bool("varo.from_host", "From the host"),
    channel = ProtoField.uint8("varo.channel", "Channel", base.DEC, channel_names),
    size = ProtoField.uint16("varo.size", "Payload size", base.DEC),
    data = ProtoField.bytes("varo.data", "Payload"),
    check = ProtoField.uint16("varo.check", "Check", base.HEX),
    check_computed = ProtoField.uint16("varo.check.computed", "Computed check", base.HEX),
    check_good = ProtoField.bool("varo.check.good", "Check holds"),
    redacted = ProtoField.bool("varo.redacted", "Secrets replaced by zeros"),

    meta_type = ProtoField.uint8("varo.meta.type", "Meta type", base.DEC, meta_types),
    meta_channel = ProtoField.uint8("varo.meta.channel", "Ready channel", base.DEC, channel_names),

    input_device = ProtoField.uint8("varo.input.device", "Device", base.DEC, input_devices),
    input_button = ProtoField.uint8("varo.input.button", "Button", base.DEC, input_buttons),
    input_action = ProtoField.uint8("varo.input.action", "Action", base.DEC, input_actions),
    input_switch = ProtoField.uint8("varo.input.switch", "Switch position", base.DEC, switch_positions),
    input_delta = ProtoField.int16("varo.input.delta", "Encoder delta", base.DEC),

    wifi_type = ProtoField.uint8("varo.wifi.type", "Type", base.DEC, wifi_types),
    wifi_status = ProtoField.uint8("varo.wifi.status", "Status", base.DEC, wifi_statuses),
    wifi_ssid = ProtoField.string("varo.wifi.ssid", "SSID"),
    wifi_passphrase = ProtoField.string("varo.wifi.passphrase", "Passphrase"),
    wifi_security = ProtoField.uint8("varo.wifi.security", "Security", base.DEC, wifi_security),
    wifi_mac = ProtoField.ether("varo.wifi.mac", "Station MAC"),
    wifi_scan_count = ProtoField.uint8("varo.wifi.scan.count", "Networks found", base.DEC),
    wifi_scan_rssi = ProtoField.uint8("varo.wifi.scan.rssi", "RSSI magnitude (dBm below 0)", base.DEC),
    wifi_state = ProtoField.uint8("varo.wifi.state", "Link state", base.DEC, wifi_states),
    wifi_bssid = ProtoField.ether("varo.wifi.bssid", "BSSID"),
    wifi_rssi = ProtoField.int32("varo.wifi.rssi", "RSSI (dBm)", base.DEC),
    wifi_channel = ProtoField.uint16("varo.wifi.channel", "Channel", base.DEC),

    lights_command = ProtoField.uint8("varo.lights.command", "Command", base.DEC, lights_commands),
    lights_preset = ProtoField.uint8("varo.lights.preset", "Preset", base.DEC, lights_presets),
    lights_brightness = ProtoField.uint8("varo.lights.brightness", "Brightness (%)", base.DEC),
    lights_red = ProtoField.uint8("varo.lights.red", "Red", base.DEC),
    lights_green = ProtoField.uint8("varo.lights.green", "Green", base.DEC),
    lights_blue = ProtoField.uint8("varo.lights.blue", "Blue", base.DEC),

    cli_type = ProtoField.uint8("varo.cli.type", "Message", base.DEC, cli_types, 0xC0),
    cli_length = ProtoField.uint8("varo.cli.length", "Length", base.DEC, nil, 0x3F),
    cli_text = ProtoField.string("varo.cli.text", "Terminal bytes"),

    ble_result = ProtoField.uint8("varo.ble.result", "Result", base.DEC),
    ble_command = ProtoField.uint8("varo.ble.command", "Command", base.DEC),
    ble_service = ProtoField.uint16("varo.ble.service", "Service", base.DEC, ble_services),
    ble_num = ProtoField.uint32("varo.ble.num", "Frame counter", base.DEC),
    ble_source = ProtoField.uint8("varo.ble.source", "Source", base.DEC, ble_sources),
    ble_frame_type = ProtoField.uint8("varo.ble.frame_type", "Frame type", base.DEC, ble_frame_types),
    ble_data_size = ProtoField.uint32("varo.ble.data_size", "Data size", base.DEC),
    ble_status = ProtoField.uint8("varo.ble.status", "Status", base.DEC, ble_statuses),
    ble_address = ProtoField.string("varo.ble.address", "Remote address"),
    ble_char_count = ProtoField.uint32("varo.ble.char_count", "Characteristics", base.DEC),
    ble_char_index = ProtoField.uint16("varo.ble.char.index", "Characteristic", base.DEC),
    ble_char_size = ProtoField.uint16("varo.ble.char.size", "Value size", base.DEC),
    ble_char_type = ProtoField.uint8("varo.ble.char.frame_type", "Exchange", base.DEC, ble_frame_types),
    ble_char_seq = ProtoField.uint32("varo.ble.char.seq", "Exchange counter", base.DEC),
    ble_char_value = ProtoField.bytes("varo.ble.char.value", "Value"),

    backup_cmd = ProtoField.uint32("varo.backup.cmd", "Command", base.DEC, backup_commands),
    backup_address = ProtoField.uint32("varo.backup.address", "Address", base.HEX),
    backup_size = ProtoField.uint32("varo.backup.size", "Data size", base.DEC),
    backup_data = ProtoField.bytes("varo.backup.data", "Data"),

    tls_type = ProtoField.uint8("varo.tls.type", "Type", base.DEC, tls_types),
    tls_status = ProtoField.uint8("varo.tls.status", "Status", base.DEC, tls_statuses),
    tls_id = ProtoField.uint16("varo.tls.id", "Request id", base.DEC),
    tls_key = ProtoField.uint8("varo.tls.key", "Key", base.DEC, tls_keys),
    tls_message_length = ProtoField.uint32("varo.tls.message.length", "Message length", base.DEC),
    tls_message = ProtoField.bytes("varo.tls.message", "Message"),
    tls_signature_length = ProtoField.uint32("varo.tls.signature.length", "Signature length", base.DEC),
    tls_signature = ProtoField.bytes("varo.tls.signature", "Signature (DER)"),
    tls_certificate_length = ProtoField.uint32("varo.tls.certificate.length", "Certificate length", base.DEC),
    tls_certificate = ProtoField.bytes("varo.tls.certificate", "Certificate (DER)"),

    matter_type = ProtoField.uint8("varo.matter.type", "Type", base.DEC, matter_types),
    matter_hw_version = ProtoField.uint8("varo.matter.hw_version", "Hardware version", base.DEC),
    matter_hw_version_text = ProtoField.string("varo.matter.hw_version_text", "Hardware version text"),
    matter_cd_length = ProtoField.uint16("varo.matter.cd.length", "Certification declaration length", base.DEC),
    matter_cd = ProtoField.bytes("varo.matter.cd", "Certification declaration"),
    matter_switch = ProtoField.uint8("varo.matter.switch", "Switch state", base.DEC, matter_switch),
    matter_startup = ProtoField.uint8("varo.matter.startup", "Start-up mode", base.DEC, matter_startup),
    matter_success = ProtoField.bool("varo.matter.success", "Success"),
    matter_qr = ProtoField.string("varo.matter.qr_code", "QR code"),
    matter_manual = ProtoField.string("varo.matter.manual_code", "Manual code"),
    matter_commissioning = ProtoField.uint8("varo.matter.commissioning", "Commissioning", base.DEC,
                                            matter_commissioning),
    matter_fabrics = ProtoField.uint8("varo.matter.fabrics", "Fabrics", base.DEC),

    slinfo_key = ProtoField.string("varo.slinfo.key", "Key"),
    slinfo_value = ProtoField.string("varo.slinfo.value", "Value"),
    slinfo_last = ProtoField.bool("varo.slinfo.last", "Last property"),
}
local field_list = {}
for _, field in pairs(f) do table.insert(field_list, field) end
varo.fields = field_list

local e_bad_check = ProtoExpert.new("varo.check.bad", "Check fails", expert.group.CHECKSUM, expert.severity.ERROR)
local e_bad_size = ProtoExpert.new("varo.size.bad", "Payload size above 1019", expert.group.MALFORMED,
                                   expert.severity.ERROR)
local e_layout = ProtoExpert.new("varo.layout", "Message does not fit its channel's layout",
                                 expert.group.MALFORMED, expert.severity.WARN)
local e_redacted = ProtoExpert.new("varo.redacted.note", "Secrets replaced by zeros in this capture",
                                   expert.group.COMMENTS_GROUP, expert.severity.NOTE)
varo.experts = {e_bad_check, e_bad_size, e_layout, e_redacted}

local direction_field = Field.new("frame.packet_flags_direction")
local comment_field = Field.new("frame.comment")
local eth = Dissector.get("eth_withoutfcs")

local function crc16(tvb, size)
    local crc = 0
    for i = 0, size - 1 do
        local a = bxor(tvb(i, 1):uint(), rshift(crc, 8))
        crc = band(bxor(bxor(a, lshift(a, 1)), bxor(lshift(a, 2), lshift(crc, 8))), 0xFFFF)
    end
    return crc
end

-- Text of a NUL-terminated field of fixed size; a field without its NUL ends with the field.
local function cstring(range)
    local raw = range:raw()
    local nul = raw:find("\0", 1, true)
    if nul then raw = raw:sub(1, nul - 1) end
    return raw
end

local function name_of(names, value)
    return names[value] or ("Unknown (" .. value .. ")")
end

local function fits(payload, tree, size)
    if payload:len() < size then
        tree:add_proto_expert_info(e_layout, "expected at least " .. size .. " bytes")
        return false
    end
    return true
end

-- ---- channels: each returns the Info text

local channels = {}

channels[0] = function(p, tree)
    if not fits(p, tree, 4) then return "" end
    local device = p(0, 1):uint()
    tree:add(f.input_device, p(0, 1))
    if device == 0 then
        tree:add(f.input_button, p(2, 1))
        tree:add(f.input_action, p(3, 1))
        return name_of(input_buttons, p(2, 1):uint()) .. " " .. name_of(input_actions, p(3, 1):uint())
    elseif device == 1 then
        tree:add(f.input_switch, p(2, 1))
        return "switch " .. name_of(switch_positions, p(2, 1):uint())
    elseif device == 2 then
        tree:add_le(f.input_delta, p(2, 2))
        return "encoder " .. p(2, 2):le_int()
    end
    return name_of(input_devices, device)
end

channels[1] = function(p, tree, pinfo, from_host)
    if p:len() == 100 or (from_host and p:len() < 1016) then
        if not fits(p, tree, 1) then return "" end
        local kind = p(0, 1):uint()
        tree:add(f.wifi_type, p(0, 1))
        if kind == 2 and p:len() >= 100 then
            tree:add(f.wifi_ssid, p(1, 34), cstring(p(1, 34)))
            tree:add(f.wifi_passphrase, p(35, 64), cstring(p(35, 64)))
            tree:add(f.wifi_security, p(99, 1))
            return "Connect " .. cstring(p(1, 34))
        end
        return name_of(wifi_types, kind) .. " request"
    end
    if not fits(p, tree, 1016) then return "" end
    local kind = p(0, 1):uint()
    tree:add(f.wifi_type, p(0, 1))
    tree:add(f.wifi_status, p(1, 1))
    local status = name_of(wifi_statuses, p(1, 1):uint())
    if kind == 0 then
        tree:add(f.wifi_mac, p(4, 6))
    elseif kind == 1 then
        local count = p(1012, 1):uint()
        tree:add(f.wifi_scan_count, p(1012, 1))
        for i = 0, math.min(count, 28) - 1 do
            local entry = p(4 + 36 * i, 36)
            local sub = tree:add(varo, entry, "Network " .. (i + 1) .. ": " .. cstring(entry(0, 34)))
            sub:add(f.wifi_ssid, entry(0, 34), cstring(entry(0, 34)))
            sub:add(f.wifi_security, entry(34, 1))
            sub:add(f.wifi_scan_rssi, entry(35, 1))
        end
        return "Scan " .. status .. ", " .. count .. " networks"
    elseif kind == 4 then
        tree:add(f.wifi_state, p(4, 1))
        local state = name_of(wifi_states, p(4, 1):uint())
        if p(4, 1):uint() == 1 then
            tree:add(f.wifi_bssid, p(5, 6))
            tree:add_le(f.wifi_rssi, p(12, 4))
            tree:add_le(f.wifi_channel, p(16, 2))
        end
        return "Link report " .. state
    end
    return name_of(wifi_types, kind) .. " " .. status
end

channels[2] = function(p, tree, pinfo, from_host, root)
    if p:len() >= 14 then
        eth:call(p:tvb(), pinfo, root)
        return nil  -- Ethernet's own dissectors fill the Info column
    end
    tree:add_proto_expert_info(e_layout, "an Ethernet frame has at least 14 bytes")
    return ""
end

channels[3] = function(p, tree)
    if not fits(p, tree, 2) then return "" end
    local command = p(0, 1):uint()
    tree:add(f.lights_command, p(0, 1))
    if command == 1 then
        tree:add(f.lights_brightness, p(1, 1))
        return "brightness " .. p(1, 1):uint() .. "%"
    end
    tree:add(f.lights_preset, p(1, 1))
    if p:len() >= 6 then
        tree:add(f.lights_blue, p(2, 1))
        tree:add(f.lights_green, p(3, 1))
        tree:add(f.lights_red, p(4, 1))
        return string.format("%s #%02x%02x%02x", name_of(lights_presets, p(1, 1):uint()), p(4, 1):uint(),
                             p(3, 1):uint(), p(2, 1):uint())
    end
    return name_of(lights_presets, p(1, 1):uint())
end

channels[4] = function(p, tree)
    if not fits(p, tree, 1) then return "" end
    local header = p(0, 1):uint()
    local kind, length = rshift(header, 6), band(header, 0x3F)
    tree:add(f.cli_type, p(0, 1))
    tree:add(f.cli_length, p(0, 1))
    if p:len() ~= 1 + length then tree:add_proto_expert_info(e_layout, "size is not 1 + length") end
    if kind == 2 and length > 0 and p:len() > 1 then
        local text = p(1, math.min(length, p:len() - 1))
        tree:add(f.cli_text, text, text:raw())
        local shown = text:raw():gsub("\r", "\\r"):gsub("\n", "\\n"):gsub("\27", "\\e")
        return "Data \"" .. shown .. "\""
    end
    return name_of(cli_types, kind)
end

local function ble_service_data(p, tree)
    if p:len() < 4 then return end
    tree:add_le(f.ble_char_count, p(0, 4))
    local at = 4
    for _ = 1, math.min(p(0, 4):le_uint(), 64) do
        if at + 9 > p:len() then break end
        local size = p(at + 2, 2):le_uint()
        local length = math.min(9 + size, p:len() - at)
        local sub = tree:add(varo, p(at, length), "Characteristic " .. p(at, 2):le_uint())
        sub:add_le(f.ble_char_index, p(at, 2))
        sub:add_le(f.ble_char_size, p(at + 2, 2))
        sub:add(f.ble_char_type, p(at + 4, 1))
        sub:add_le(f.ble_char_seq, p(at + 5, 4))
        if size > 0 and length > 9 then sub:add(f.ble_char_value, p(at + 9, length - 9)) end
        at = at + length
    end
end

channels[5] = function(p, tree)
    if not fits(p, tree, 14) then return "" end
    local command, source = p(1, 1):uint(), p(8, 1):uint()
    local names = source == 2 and ble_service_commands or ble_system_commands
    tree:add(f.ble_result, p(0, 1))
    tree:add(f.ble_command, p(1, 1)):append_text(" (" .. name_of(names, command) .. ")")
    tree:add_le(f.ble_service, p(2, 2))
    tree:add_le(f.ble_num, p(4, 4))
    tree:add(f.ble_source, p(8, 1))
    tree:add(f.ble_frame_type, p(9, 1))
    tree:add_le(f.ble_data_size, p(10, 4))
    local size = math.min(p(10, 4):le_uint(), p:len() - 14)
    local data = size > 0 and p(14, size) or nil
    if data and source == 1 and (command == 5 or command == 6) and size >= 19 then
        tree:add(f.ble_status, data(0, 1))
        tree:add(f.ble_address, data(1, 18), cstring(data(1, 18)))
    elseif data and source == 2 and (command == 1 or command == 4) then
        ble_service_data(data, tree)
    end
    local what = name_of(ble_sources, source) .. " " .. name_of(names, command) .. " " ..
                     name_of(ble_frame_types, p(9, 1):uint())
    if source == 2 then what = what .. " (" .. name_of(ble_services, p(2, 2):le_uint()) .. ")" end
    return what
end

channels[6] = function(p, tree)
    if not fits(p, tree, 12) then return "" end
    tree:add_le(f.backup_cmd, p(0, 4))
    tree:add_le(f.backup_address, p(4, 4))
    tree:add_le(f.backup_size, p(8, 4))
    local size = math.min(p(8, 4):le_uint(), p:len() - 12)
    if size > 0 then tree:add(f.backup_data, p(12, size)) end
    return name_of(backup_commands, p(0, 4):le_uint()) .. " " .. p(8, 4):le_uint() .. " bytes"
end

channels[7] = function(p, tree)
    if p:len() == 812 then
        tree:add(f.tls_type, p(0, 1))
        tree:add_le(f.tls_id, p(2, 2))
        tree:add(f.tls_key, p(4, 1))
        local kind = p(0, 1):uint()
        if kind == 1 then
            tree:add_le(f.tls_message_length, p(808, 4))
            local length = math.min(p(808, 4):le_uint(), 800)
            if length > 0 then tree:add(f.tls_message, p(8, length)) end
        end
        return name_of(tls_types, kind) .. " request " .. p(2, 2):le_uint() .. " (" ..
                   name_of(tls_keys, p(4, 1):uint()) .. " key)"
    end
    if not fits(p, tree, 808) then return "" end
    local kind = p(0, 1):uint()
    tree:add(f.tls_type, p(0, 1))
    tree:add(f.tls_status, p(1, 1))
    tree:add_le(f.tls_id, p(2, 2))
    if kind == 1 then
        tree:add_le(f.tls_signature_length, p(84, 4))
        local length = math.min(p(84, 4):le_uint(), 80)
        if length > 0 then tree:add(f.tls_signature, p(4, length)) end
    elseif kind == 0 then
        tree:add_le(f.tls_certificate_length, p(804, 4))
        local length = math.min(p(804, 4):le_uint(), 800)
        if length > 0 then tree:add(f.tls_certificate, p(4, length)) end
    end
    return name_of(tls_types, kind) .. " response " .. p(2, 2):le_uint() .. " " ..
               name_of(tls_statuses, p(1, 1):uint())
end

channels[8] = function(p, tree)
    if not fits(p, tree, 538) then return "" end
    local kind = p(0, 1):uint()
    tree:add(f.matter_type, p(0, 1))
    if kind == 0 then
        tree:add(f.matter_hw_version, p(2, 1))
        tree:add(f.matter_hw_version_text, p(3, 20), cstring(p(3, 20)))
        tree:add_le(f.matter_cd_length, p(536, 2))
        local length = math.min(p(536, 2):le_uint(), 512)
        if length > 0 then tree:add(f.matter_cd, p(24, length)) end
    elseif kind == 2 then
        tree:add(f.matter_switch, p(2, 1))
        return "SwitchState " .. name_of(matter_switch, p(2, 1):uint())
    elseif kind == 3 then
        tree:add(f.matter_startup, p(2, 1))
    elseif kind == 6 then
        tree:add(f.matter_success, p(2, 1))
        tree:add(f.matter_qr, p(3, 256), cstring(p(3, 256)))
        tree:add(f.matter_manual, p(259, 27), cstring(p(259, 27)))
    elseif kind == 7 then
        tree:add(f.matter_commissioning, p(2, 1))
        return "CommissionStatus " .. name_of(matter_commissioning, p(2, 1):uint())
    elseif kind == 8 then
        tree:add(f.matter_fabrics, p(2, 1))
        return "FabricCountUpdate " .. p(2, 1):uint()
    end
    return name_of(matter_types, kind)
end

channels[9] = function(p, tree)
    if not fits(p, tree, 259) then return "" end
    local key, value = cstring(p(0, 129)), cstring(p(129, 129))
    tree:add(f.slinfo_key, p(0, 129), key)
    tree:add(f.slinfo_value, p(129, 129), value)
    tree:add(f.slinfo_last, p(258, 1))
    return key .. " = " .. value
end

channels[11] = function(p, tree)
    if p:len() ~= 2 then
        tree:add_proto_expert_info(e_layout, "a meta payload is exactly 2 bytes")
        return "Meta, " .. p:len() .. " bytes"
    end
    tree:add(f.meta_type, p(0, 1))
    if p(0, 1):uint() == 0 then
        tree:add(f.meta_channel, p(1, 1))
        return "ChannelReady " .. name_of(channel_names, p(1, 1):uint())
    end
    return name_of(meta_types, p(0, 1):uint())
end

-- ---- the frame

function varo.dissector(tvb, pinfo, tree)
    if tvb:len() < 5 then return 0 end
    pinfo.cols.protocol = "VARO"
    local direction = direction_field()
    local from_host = direction ~= nil and direction.value == 1
    local channel = tvb(0, 1):uint()
    local size = tvb(1, 2):le_uint()
    local subtree = tree:add(varo, tvb(0, math.min(tvb:len(), FRAME_SIZE)),
                             "VARO Intercom, " .. name_of(channel_names, channel))
    subtree:add(f.from_host, from_host):set_generated()
    subtree:add(f.channel, tvb(0, 1))
    local size_item = subtree:add_le(f.size, tvb(1, 2))
    local usable = math.min(size, DATA_MAX, tvb:len() - 3)
    local good = false
    if size > DATA_MAX then
        size_item:add_proto_expert_info(e_bad_size)
    end
    if tvb:len() >= FRAME_SIZE then
        local computed = size <= DATA_MAX and crc16(tvb, 3 + size) or nil
        local stored = tvb(CHECK_OFFSET, 2):le_uint()
        good = computed ~= nil and computed == stored
        local check_item = subtree:add_le(f.check, tvb(CHECK_OFFSET, 2))
        if computed then subtree:add(f.check_computed, computed):set_generated() end
        subtree:add(f.check_good, good):set_generated()
        if not good then check_item:add_proto_expert_info(e_bad_check) end
    end
    local comment = comment_field()
    if comment ~= nil and tostring(comment.value):find("redacted:", 1, true) then
        subtree:add(f.redacted, true):set_generated():add_proto_expert_info(e_redacted)
    end

    local arrow = from_host and "host > coprocessor" or "coprocessor > host"
    pinfo.cols.src = from_host and "host" or "coprocessor"
    pinfo.cols.dst = from_host and "coprocessor" or "host"
    local info = name_of(channel_names, channel)
    if usable > 0 then
        local payload = tvb(3, usable)
        local data_tree = subtree:add(f.data, payload)
        local decode = channels[channel]
        if decode then
            local text = decode(payload, data_tree, pinfo, from_host, tree)
            if text == nil then
                -- Ethernet inside WifiData: keep its Info, say where it travelled.
                pinfo.cols.info:prepend("[" .. arrow .. " WifiData] ")
                if not good then pinfo.cols.info:append(" [check fails]") end
                return tvb:len()
            end
            if text ~= "" then info = info .. " " .. text end
        end
    elseif channel == 11 then
        subtree:add_proto_expert_info(e_layout, "a meta payload is exactly 2 bytes")
        info = info .. ", 0 bytes"
    end
    if not good then info = info .. " [check fails]" end
    pinfo.cols.info = info
    return tvb:len()
end

local encaps = wtap_encaps or wtap
DissectorTable.get("wtap_encap"):add(encaps.USER0, varo)
