// Keeps secrets out of link captures: replaces with zeros the key bytes that CryptoBackup
// carries, the message a TlsCrypto request has signed, the passphrase of a Wi-Fi connect
// request and key material in Cli lines of the `crypto` command (the hexadecimal key of
// `crypto write`, the data lines of `crypto read` and `crypto dump`, as digits '0'), and
// clears the unused tail of every frame, which holds leftovers of earlier frames.
// It follows the Cli byte stream of both directions, so it sees every frame in link order.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

class LinkRedactor {
   public:
    // Redacts the 1024-byte frame in place. Returns what was replaced ("" when nothing
    // secret was there); the check is made again when it held before, so a redacted frame
    // that was whole still reads as whole.
    std::string redact(uint8_t* frame, bool from_host);

   private:
    // Words of the line being typed or shown, enough to know a `crypto` command and its
    // key material. Escape sequences are skipped; backspace and cursor-left take back a
    // character, as the shell's line editor shows them.
    struct CliLine {
        void reset();
        void erase();

        std::string word0, word1;  // the first two words, cut at 16 characters
        size_t words = 0;          // words begun on this line
        bool in_word = false;
        size_t visible = 0;        // characters shown on this line
        bool offset_ok = true;     // the line so far can be "%08lx: " of a data line
        int escape = 0;            // 1 after ESC, 2 inside ESC [ ... ; its parameter in escape_arg
        int escape_arg = 0;
        char last[3] = {0, 0, 0};  // the last three characters: the prompt ends in ">: "
    };

    // Returns true when the byte is key material.
    bool take(CliLine& line, uint8_t byte, bool from_host);
    bool redact_cli(uint8_t* payload, size_t size, bool from_host);

    CliLine host_line_;
    CliLine coprocessor_line_;
    // A `crypto` command runs: from the end of its line until the shell's next prompt.
    bool crypto_running_ = false;
};
