// Hexadecimal text to bytes, used by the shell's argument parsers and the key commands.
#include <toolbox/hex.h>

extern "C" bool hex_char_to_hex_nibble(char c, uint8_t* nibble) {
    if (c >= '0' && c <= '9') {
        *nibble = (uint8_t)(c - '0');
    } else if (c >= 'A' && c <= 'F') {
        *nibble = (uint8_t)(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
        *nibble = (uint8_t)(c - 'a' + 10);
    } else {
        return false;
    }
    return true;
}

extern "C" bool hex_char_to_uint8(char hi, char low, uint8_t* value) {
    uint8_t hi_nibble;
    uint8_t low_nibble;
    // The || stops at an invalid high character without reading the low one. value is written only
    // after both nibbles are valid.
    if (!hex_char_to_hex_nibble(hi, &hi_nibble) || !hex_char_to_hex_nibble(low, &low_nibble)) {
        return false;
    }
    *value = (uint8_t)((hi_nibble << 4) | low_nibble);
    return true;
}

extern "C" bool hex_string_to_bytes(const VemoString* string, uint8_t* bytes, size_t bytes_count,
                                    size_t* bytes_written) {
    const char* text = vemo_string_get_cstr(string);
    // An odd last character is dropped: "0aF" gives 3 / 2 = 1 pair.
    const size_t pairs = vemo_string_size(string) / 2;
    const size_t count = bytes_count < pairs ? bytes_count : pairs;
    // bytes_written is reset first, so after an early false it still counts the bytes converted
    // before the bad pair, which stay written.
    if (bytes_written) *bytes_written = 0;
    for (size_t i = 0; i < count; i++) {
        if (!hex_char_to_uint8(text[2 * i], text[2 * i + 1], &bytes[i])) return false;
        if (bytes_written) (*bytes_written)++;
    }
    // Zero pairs to convert is false even though no character failed: empty text, one character,
    // or bytes_count 0.
    return count > 0;
}
