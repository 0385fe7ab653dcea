// State directory of the simulated NWP: creation from a seed, strict loading.
#include "sim_nwp_state.h"

#include <algorithm>

#include "sim_matter_identity.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace {

// Text identity file; it is written first in create and read first in load.
constexpr char kIdentityFile[] = "nwp.txt";
// The first line of the identity file must equal this exactly, or load refuses the directory.
constexpr char kIdentityFormat[] = "varo-nwp-state 1";
constexpr char kSecretFile[] = "secret.bin";
constexpr char kBootRecordFile[] = "boot_record.bin";
constexpr char kCommonFlashFile[] = "common_flash.bin";
constexpr char kMatterPaaFile[] = "matter_paa.der";
constexpr char kMatterSetupFile[] = "matter_setup.txt";
constexpr char kNvm3FlashFile[] = "nvm3_flash.bin";
// The first 8 bytes of every binary state file; check_file compares them before anything else.
constexpr char kFileMagic[8] = {'V', 'A', 'R', 'O', 'N', 'W', 'P', '1'};
constexpr size_t kHeaderSize = 24;  // magic, device id (LE), kind (4), reserved (4)

// A deterministic generator: each call adds a fixed step to state and mixes the result. The same
// seed gives the same sequence, so the same device, and the order of next() calls in create
// decides which value each field gets.
struct SplitMix {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

// Layout: bytes 0–7 are the magic, 8–15 the device id with its least significant byte first, 16–19
// the four kind characters, and 20–23 zero.
std::vector<uint8_t> file_header(uint64_t device_id, const char kind[4]) {
    std::vector<uint8_t> header(kHeaderSize, 0);
    memcpy(header.data(), kFileMagic, 8);
    for (int i = 0; i < 8; ++i) header[8 + i] = static_cast<uint8_t>(device_id >> (8 * i));
    memcpy(header.data() + 16, kind, 4);
    return header;
}

// Always 16 lower-case hex digits, the exact length load requires for device_id.
std::string hex64(uint64_t value) {
    char text[17];
    snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// Six two-digit lower-case fields separated by colons, 17 characters in all, which matches what
// parse_mac accepts.
std::string mac_text(const std::array<uint8_t, 6>& mac) {
    char text[18];
    snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
             mac[4], mac[5]);
    return text;
}

// The trailing %c makes sscanf return 7 when anything follows the sixth field. The 17-character
// check rejects single-digit fields such as "2:0:…", which %2x would otherwise accept.
bool parse_mac(const std::string& text, std::array<uint8_t, 6>* mac) {
    unsigned v[6];
    char tail;
    if (sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
               &tail) != 6 || text.size() != 17) {
        return false;
    }
    for (int i = 0; i < 6; ++i) (*mac)[i] = static_cast<uint8_t>(v[i]);
    return true;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes, mode_t mode,
                std::string* error) {
    // O_EXCL makes the open fail if the file already exists, so create never overwrites a device's
    // files.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    bool ok = fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    if (!ok) *error = path + ": " + strerror(errno);
    // The descriptor is closed after a short write as well; the reported error then comes from
    // errno.
    if (fd >= 0) ::close(fd);
    return ok;
}

// Reads the whole file in 4 KiB chunks. A file larger than 1 MiB is cut short just past that size,
// and check_file's exact-size test then refuses it.
bool read_file(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    bytes->clear();
    uint8_t chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof(chunk), f)) > 0) {
        bytes->insert(bytes->end(), chunk, chunk + got);
        if (bytes->size() > (1u << 20)) break;  // no state file is this large
    }
    fclose(f);
    return true;
}

// Checks a binary state file: kind, owner and exact size.
bool check_file(const std::string& path, const std::vector<uint8_t>& bytes, uint64_t device_id,
                const char kind[4], size_t payload, std::string* error) {
    // Magic and kind are checked before the owner, so a foreign or damaged file is reported as the
    // wrong kind rather than the wrong device.
    if (bytes.size() < kHeaderSize || memcmp(bytes.data(), kFileMagic, 8) != 0 ||
        memcmp(bytes.data() + 16, kind, 4) != 0) {
        *error = path + ": not a " + std::string(kind, 4) + " file of the simulated NWP";
        return false;
    }
    uint64_t owner = 0;
    // Rebuilds the id least significant byte first, the same order file_header wrote it.
    for (int i = 0; i < 8; ++i) owner |= static_cast<uint64_t>(bytes[8 + i]) << (8 * i);
    if (owner != device_id) {
        *error = path + ": belongs to device " + hex64(owner) + ", this directory is device " +
                 hex64(device_id);
        return false;
    }
    // The size must match exactly; the common flash file, for example, must be 24 + 0x5000 = 20504
    // bytes, so a truncated or grown image is refused.
    if (bytes.size() != kHeaderSize + payload) {
        *error = path + ": " + std::to_string(bytes.size()) + " bytes, expected " +
                 std::to_string(kHeaderSize + payload);
        return false;
    }
    return true;
}

// Returns false when the directory cannot be opened, so open does not create there and load then
// reports the problem.
bool directory_is_empty(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return false;
    bool empty = true;
    while (dirent* entry = readdir(d)) {
        // Any entry other than "." and ".." makes the directory count as not empty.
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) empty = false;
    }
    closedir(d);
    return empty;
}

}  // namespace

// Both flash models get their sizes here but no backing file; load attaches one.
SimNwpState::SimNwpState()
    : common_flash_("common flash", kSimNwpCommonFlashSize, kSimNwpCommonFlashSector),
      nvm3_flash_("NVM3 flash", kSimNwpNvm3FlashSize, kSimNwpNvm3FlashPage) {}

SimNwpState::~SimNwpState() { close(); }

// Can be called more than once: descriptors are reset to -1 after closing, so a second call closes
// nothing.
void SimNwpState::close() {
    if (common_fd_ >= 0) ::close(common_fd_);
    if (nvm3_fd_ >= 0) ::close(nvm3_fd_);
    common_fd_ = nvm3_fd_ = -1;
    common_flash_.attach(-1, 0, nullptr);
    nvm3_flash_.attach(-1, 0, nullptr);
    open_ = false;
}

bool SimNwpState::open(const std::string& dir, uint64_t seed, std::string* error) {
    // Opening again first drops whatever device was open before.
    close();
    temporary_ = dir.empty();
    if (temporary_) {
        const char* base = getenv("TMPDIR");
        // Falls back to /tmp when TMPDIR is unset or empty.
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/varo-sim-state-XXXXXX";
        // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated copy.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) == nullptr) {
            *error = pattern + ": " + strerror(errno);
            return false;
        }
        dir_ = buffer.data();
    } else {
        dir_ = dir;
        struct stat st;
        if (stat(dir_.c_str(), &st) != 0) {
            // Only a missing path is created, with mode 0700; mkdir does not create missing
            // parents, so those fail here.
            if (errno != ENOENT || mkdir(dir_.c_str(), 0700) != 0) {
                *error = dir_ + ": " + strerror(errno);
                return false;
            }
        } else if (!S_ISDIR(st.st_mode)) {
            *error = dir_ + ": not a directory";
            return false;
        }
    }
    // A temporary directory is always new; a named one counts as new only when it has no entries,
    // so any leftover file means load rather than create.
    bool fresh = temporary_ || directory_is_empty(dir_);
    // load runs after create as well, so a freshly made device passes the same checks as a stored
    // one.
    bool ok = (!fresh || create(seed, error)) && load(error);
    if (temporary_) {
        // The open files keep the device alive; the names go now, so nothing is left
        // behind however the process ends.
        for (const char* name : {kIdentityFile, kSecretFile, kBootRecordFile, kCommonFlashFile,
                                 kNvm3FlashFile, kMatterPaaFile, kMatterSetupFile}) {
            // Unlinking a name that was never written, such as the Matter files, just fails and is
            // ignored.
            unlink(path(name).c_str());
        }
        // Succeeds only once every entry is gone.
        rmdir(dir_.c_str());
    }
    // On failure the descriptors opened by load are released, and open_ stays false.
    if (!ok) close();
    open_ = ok;
    return ok;
}

bool SimNwpState::create(uint64_t seed, std::string* error) {
    // The generator's state starts from the seed XOR a fixed constant. Its first three outputs are
    // the device id and the Wi-Fi and BLE MAC words; the secret comes next.
    SplitMix random{seed ^ 0x4E5750535441544Full};
    SimNwpIdentity id;
    id.device_id = random.next();
    uint64_t wifi = random.next();
    uint64_t ble = random.next();
    for (int i = 0; i < 6; ++i) {
        // The least significant byte of each random word goes to MAC byte 0.
        id.wifi_mac[i] = static_cast<uint8_t>(wifi >> (8 * i));
        id.ble_mac[i] = static_cast<uint8_t>(ble >> (8 * i));
    }
    id.wifi_mac[0] = static_cast<uint8_t>((id.wifi_mac[0] & 0xFC) | 0x02);  // local, unicast
    id.ble_mac[0] |= 0xC0;                                                  // static random
    // chip 0x17, ROM 0x11, version 2.13, security 0, patch 4, customer 0, build by seed.
    id.firmware = {0x17, 0x11, 2, 13, 0, 4, 0, static_cast<uint8_t>(1 + seed % 200)};

    // One "key value" line per field, in the form load parses; load does not depend on the order
    // of the lines.
    std::string text = std::string(kIdentityFormat) + "\n" + "device_id " + hex64(id.device_id) +
                       "\n" + "wifi_mac " + mac_text(id.wifi_mac) + "\n" + "ble_mac " +
                       mac_text(id.ble_mac) + "\n" + "firmware";
    for (uint8_t part : id.firmware) text += " " + std::to_string(part);
    text += "\n";
    if (!write_file(path(kIdentityFile), std::vector<uint8_t>(text.begin(), text.end()), 0600,
                    error)) {
        return false;
    }

    std::vector<uint8_t> secret = file_header(id.device_id, "SCRT");
    // kSimNwpSecretSize is 32, so four 64-bit words fill the secret, least significant byte first.
    for (uint32_t i = 0; i < kSimNwpSecretSize; i += 8) {
        uint64_t word = random.next();
        for (int b = 0; b < 8; ++b) secret.push_back(static_cast<uint8_t>(word >> (8 * b)));
    }
    // The boot record: erased except the security bytes the firmware reports.
    std::vector<uint8_t> boot = file_header(id.device_id, "BOOT");
    // 0xFF is the erased value for every byte not set below.
    boot.resize(kHeaderSize + kSimNwpBootRecordSize, 0xFF);
    uint8_t* b = boot.data() + kHeaderSize;
    b[0x151] = 0x40;  // NWP secure boot on, anti-rollback off
    b[0x152] = 0x05;  // NWP and M4 images signed, M4 anti-rollback off
    b[0x157] = 0x00;  // NWP image not encrypted
    b[0x159] = 0x10;  // M4 secure boot on, not encrypted
    b[0x15F] = 0x10;  // NWP debug closed
    b[0x162] = 0x14;  // M4 debug and access from the NWP closed
    b[0x165] = 0x00;  // M4 encryption mode none
    b[0x194] = 0x01;  // MBR variant
    std::vector<uint8_t> common = file_header(id.device_id, "CFLS");
    // The common flash image starts fully erased.
    common.resize(kHeaderSize + kSimNwpCommonFlashSize, 0xFF);
    // A freshly made device carries its Matter development identity in the key store, and
    // the state directory its PAA (the trust anchor a controller needs) and setup codes.
    SimMatterIdentity matter;
    // Applies only when set_matter_identity(true) was called before this open.
    if (matter_identity_ && !sim_matter_identity_make(seed, &matter, error)) return false;
    if (matter_identity_) {
        std::vector<uint8_t> slots = sim_matter_identity_slots(matter);
        // The Matter slots are placed at the start of the common flash payload, just after the
        // header.
        std::copy(slots.begin(), slots.end(), common.begin() + kHeaderSize);
        std::string setup = "passcode " + std::to_string(matter.passcode) + "\ndiscriminator " +
                            std::to_string(matter.discriminator) + "\n";
        // The PAA file gets mode 0644, while the setup codes, like the other state files, get
        // 0600.
        if (!write_file(path(kMatterPaaFile), matter.paa_der, 0644, error) ||
            !write_file(path(kMatterSetupFile), std::vector<uint8_t>(setup.begin(), setup.end()), 0600, error)) {
            return false;
        }
    }
    std::vector<uint8_t> nvm3 = file_header(id.device_id, "NVM3");
    nvm3.resize(kHeaderSize + kSimNwpNvm3FlashSize, 0xFF);
    // && stops at the first failed write, leaving error describing that file.
    bool ok = write_file(path(kSecretFile), secret, 0600, error) &&
              write_file(path(kBootRecordFile), boot, 0600, error) &&
              write_file(path(kCommonFlashFile), common, 0600, error) &&
              write_file(path(kNvm3FlashFile), nvm3, 0600, error);
    // Clears the secret's in-memory copy once it has been written.
    for (uint8_t& byte : secret) byte = 0;
    return ok;
}

bool SimNwpState::load(std::string* error) {
    std::vector<uint8_t> raw;
    std::string identity_path = path(kIdentityFile);
    if (!read_file(identity_path, &raw, error)) return false;
    std::string text(raw.begin(), raw.end());
    SimNwpIdentity id;
    // Flags for device_id, wifi_mac, ble_mac and firmware, in that order.
    bool seen[4] = {};
    size_t line_start = 0;
    int line_number = 0;
    while (line_start < text.size()) {
        size_t end = text.find('\n', line_start);
        // A last line without a trailing newline is still parsed.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(line_start, end - line_start);
        line_start = end + 1;
        ++line_number;
        if (line_number == 1) {
            if (line != kIdentityFormat) {
                *error = identity_path + ": not a state directory of the simulated NWP (first line)";
                return false;
            }
            continue;
        }
        // Blank lines after the first are skipped.
        if (line.empty()) continue;
        size_t space = line.find(' ');
        std::string key = line.substr(0, space);
        // A line with no space gets an empty value, which no parser below accepts.
        std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        // An unknown key leaves ok false, so the whole file is refused.
        bool ok = false;
        if (key == "device_id" && value.size() == 16) {
            char* tail = nullptr;
            id.device_id = strtoull(value.c_str(), &tail, 16);
            // The value must be exactly 16 characters, and strtoull must use all of them, so any
            // non-hex character fails.
            ok = *tail == '\0';
            seen[0] = true;
        } else if (key == "wifi_mac") {
            ok = parse_mac(value, &id.wifi_mac);
            seen[1] = true;
        } else if (key == "ble_mac") {
            ok = parse_mac(value, &id.ble_mac);
            seen[2] = true;
        } else if (key == "firmware") {
            unsigned v[8];
            char tail;
            // Exactly eight numbers with nothing after them; trailing text makes sscanf return 9.
            ok = sscanf(value.c_str(), "%u %u %u %u %u %u %u %u%c", &v[0], &v[1], &v[2], &v[3],
                        &v[4], &v[5], &v[6], &v[7], &tail) == 8;
            for (int i = 0; ok && i < 8; ++i) {
                // Each part must fit in a byte; the loop stops at the first part above 255.
                ok = v[i] <= 255;
                id.firmware[i] = static_cast<uint8_t>(v[i]);
            }
            seen[3] = true;
        }
        if (!ok) {
            *error = identity_path + ": line " + std::to_string(line_number) + ": bad entry '" +
                     line.substr(0, 40) + "'";
            return false;
        }
    }
    // Reached only when the file has no bytes.
    if (line_number == 0) {
        *error = identity_path + ": empty";
        return false;
    }
    // A repeated key is accepted and its last value wins; only a missing key is refused.
    for (bool s : seen) {
        if (!s) {
            *error = identity_path + ": device_id, wifi_mac, ble_mac or firmware missing";
            return false;
        }
    }

    std::vector<uint8_t> bytes;
    if (!read_file(path(kSecretFile), &bytes, error) ||
        !check_file(path(kSecretFile), bytes, id.device_id, "SCRT", kSimNwpSecretSize, error)) {
        return false;
    }
    // The secret is copied only after the owner and size checks pass, and the read buffer is wiped
    // straight after.
    memcpy(secret_.data(), bytes.data() + kHeaderSize, kSimNwpSecretSize);
    for (uint8_t& byte : bytes) byte = 0;
    if (!read_file(path(kBootRecordFile), &bytes, error) ||
        !check_file(path(kBootRecordFile), bytes, id.device_id, "BOOT", kSimNwpBootRecordSize,
                    error)) {
        return false;
    }
    memcpy(boot_record_.data(), bytes.data() + kHeaderSize, kSimNwpBootRecordSize);
    struct FlashFile {
        const char* name;
        const char* kind;
        SimNorFlash* flash;
        int* fd;
    } flashes[] = {{kCommonFlashFile, "CFLS", &common_flash_, &common_fd_},
                   {kNvm3FlashFile, "NVM3", &nvm3_flash_, &nvm3_fd_}};
    for (FlashFile& f : flashes) {
        std::string file = path(f.name);
        if (!read_file(file, &bytes, error) ||
            !check_file(file, bytes, id.device_id, f.kind, f.flash->size(), error)) {
            return false;
        }
        *f.fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        std::string reason;
        // The header size is passed as the offset, so flash address 0 is byte 24 of the file.
        if (*f.fd < 0 || !f.flash->attach(*f.fd, kHeaderSize, &reason)) {
            *error = file + ": " + (*f.fd < 0 ? strerror(errno) : reason.c_str());
            return false;
        }
    }
    // identity_ changes only after every file has passed its checks.
    identity_ = id;
    return true;
}

bool SimNwpState::reload(std::string* error) {
    // The NVM3 image is reloaded only if the common flash reload succeeded.
    return common_flash_.reload(error) && nvm3_flash_.reload(error);
}
